/*
 * Keeps a live list of installed applications from a metadata query that runs on its own detached
 * thread. The first catalog_snapshot call starts that thread, and each notification makes gather
 * reread the results and replace the shared entries. Readers get a copy taken under the state's
 * lock and are not made to wait for the query, so early snapshots are usually not usable and the
 * caller needs another source. The state counts as usable after a finished gather and until a
 * failure; a later successful gather clears the failure again.
 */
#include "cua/app_catalog.h"

#include <pthread.h>

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "apps/bundle_paths.h"
#include "cua/events.h"
#include "cua/platform/backend.h"
#include "cua/utf8.h"

namespace cua::app_catalog {
namespace {

namespace p = cua::platform;

// The path decides whether a result is kept at all; the other three attributes may be missing or
// of another type without losing the entry.
constexpr std::string_view kPathAttribute = "kMDItemPath";
constexpr std::string_view kDisplayNameAttribute = "kMDItemDisplayName";
constexpr std::string_view kLastUsedAttribute = "kMDItemLastUsedDate_Ranking";
constexpr std::string_view kUseCountAttribute = "kMDItemUseCount";

// Drops the fraction toward zero, so -1.5 gives -1, and clamps what the integer type cannot hold.
// NaN and the infinities give nothing.
std::optional<std::int64_t> saturating_seconds(double absolute_time) {
  if (!std::isfinite(absolute_time)) return std::nullopt;
  const double t = std::trunc(absolute_time);
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (t <= static_cast<double>(lo)) return lo;
  // The largest int64 has no exact double and rounds up to 2^63, so the test must be >= to keep
  // 2^63 itself out of the cast, which would be undefined.
  if (t >= static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(t);
}

std::optional<std::uint64_t> non_negative_count(const p::Number& n) {
  if (const auto* i = std::get_if<std::int64_t>(&n.value)) {
    if (*i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
  }
  // A float counts only when it converts to an integer without loss.
  const double d = std::get<double>(n.value);
  // 3.0 gives 3, while 3.5, -1.0 and 2^63 give nothing. The upper limit matches the range of the
  // integer branch.
  if (!std::isfinite(d) || d < 0 || d >= 0x1p63 || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

std::optional<std::string> string_attribute(p::MetadataQuery& query, std::size_t index,
                                            std::string_view name) {
  auto v = query.result_attribute(index, name);
  if (!v) return std::nullopt;
  if (const auto* s = v->get<std::string>()) return *s;
  return std::nullopt;
}

// Live updates stay suspended only while the results are read.
class UpdatesSuspended {
 public:
  explicit UpdatesSuspended(p::MetadataQuery& q) : q_(q) { q_.disable_updates(); }
  // Being a destructor, this turns updates on again even when reading a result throws out of
  // gather.
  ~UpdatesSuspended() { q_.enable_updates(); }
  UpdatesSuspended(const UpdatesSuspended&) = delete;
  UpdatesSuspended& operator=(const UpdatesSuspended&) = delete;

 private:
  p::MetadataQuery& q_;
};

// Reads everything into a local list first, so the lock is held just for the swap and readers are
// not blocked by slow attribute reads. If reading throws, the previous entries stay in place.
void gather(CatalogState& state, p::MetadataQuery& query, bool finished) {
  std::vector<CatalogEntry> entries;
  {
    UpdatesSuspended suspended(query);
    const std::size_t count = query.result_count();
    for (std::size_t i = 0; i < count; ++i) {
      if (auto e = read_result(query, i)) entries.push_back(std::move(*e));
    }
  }
  {
    std::lock_guard guard(state.lock);
    state.entries = std::move(entries);
    // Once set, ready stays set: later update notifications pass finished as false and must not
    // undo it. Before the first finish, partial entries are stored but snapshots remain unusable.
    state.ready = state.ready || finished;
    state.failed = false;
    // Stops at the maximum instead of wrapping to 0, so the number never goes backwards.
    if (state.generation != std::numeric_limits<std::uint64_t>::max()) ++state.generation;
  }
  state.changed.notify_all();
}

// Nothing may escape into the query's notification machinery.
void on_notification(CatalogState& state, p::MetadataQuery& query,
                     p::QueryNotification notification) noexcept {
  try {
    gather(state, query, notification == p::QueryNotification::DidFinish);
  } catch (...) {
    mark_failed(state);
    events::emit(kNativeEventTarget, events::Level::Warn, "app metadata callback failed; using fallback");
  }
}

// Body of the catalog thread. The shared pointers keep the state and the backend alive for as long
// as the query runs, whatever the starter does.
void run_query(const std::shared_ptr<CatalogState>& state, const std::shared_ptr<p::Backend>& backend) {
  ::pthread_setname_np(::pthread_self(), kThreadName);
  std::unique_ptr<p::MetadataQuery> query = backend->spotlight().create_query(kQueryText);
  if (!query) {
    mark_failed(*state);
    return;
  }
  query->set_search_scope({std::string(p::kQueryScopeComputer)});
  p::MetadataQuery* q = query.get();
  // The observer must be in place before execute, or early notifications would be lost. It holds a
  // plain pointer to the query, which this function owns.
  query->set_observer([state, q](p::QueryNotification n) { on_notification(*state, *q, n); });
  if (query->execute(/*wants_updates=*/true)) query->run();
  // Either the query never started or its run loop ended: no notification can come any more.
  mark_failed(*state);
  // Drops the observer and its reference to the state while the query it points to still exists.
  query->set_observer({});
}

}  // namespace

void mark_failed(CatalogState& state) {
  {
    std::lock_guard guard(state.lock);
    state.failed = true;
  }
  state.changed.notify_all();
}

void start_catalog(const std::shared_ptr<CatalogState>& state) {
  try {
    // The thread is never joined, so it receives its own shared_ptr to the state. A thread that
    // cannot be created throws system_error, which becomes a failed catalog instead of an
    // exception for the caller.
    std::thread(run_query, state, platform::backend()).detach();
  } catch (const std::system_error& e) {
    events::emit(kEventTarget, events::Level::Warn, "app metadata catalog could not start; using fallback",
                 {{"error", e.what()}});
    mark_failed(*state);
  }
}

CatalogSnapshot snapshot_of(CatalogState& state) {
  CatalogSnapshot out;
  std::lock_guard guard(state.lock);
  out.usable = state.ready && !state.failed;
  if (diagnostics::enabled()) {
    diagnostics::line("app_catalog ready=" + std::string(state.ready ? "true" : "false") +
                      " failed=" + (state.failed ? "true" : "false") +
                      " generation=" + std::to_string(state.generation) +
                      " count=" + std::to_string(state.entries.size()));
  }
  // Entries are copied while the lock is held, so the caller can use them while gather replaces
  // the originals. An unusable snapshot carries none.
  if (out.usable) out.entries = state.entries;
  return out;
}

CatalogSnapshot catalog_snapshot() {
  static std::once_flag once;
  static std::shared_ptr<CatalogState> state;
  // call_once makes concurrent first callers share one state and one query thread.
  std::call_once(once, [] {
    state = std::make_shared<CatalogState>();
    start_catalog(state);
  });
  return snapshot_of(*state);
}

std::optional<CatalogEntry> read_result(p::MetadataQuery& query, std::size_t index) {
  auto path = string_attribute(query, index, kPathAttribute);
  if (!path || !path->starts_with('/')) return std::nullopt;
  // The query can return things that are not applications, so the bundle check has the last word.
  if (!p::backend()->bundles().is_application(*path)) return std::nullopt;
  // This is a view into path, so path may be moved into the entry only after the name has been
  // used, at the end.
  const auto name = apps::detail::last_component(*path);

  CatalogEntry entry;
  if (auto display = string_attribute(query, index, kDisplayNameAttribute)) {
    // Cuts the four characters of ".app", so "Notes.app" is shown as "Notes". The comparison is
    // case-sensitive.
    if (display->ends_with(".app")) display->resize(display->size() - 4);
    entry.display_name = std::move(*display);
  } else {
    entry.display_name = utf8_lossy(apps::detail::file_stem(*name));
  }
  if (auto date = query.result_attribute(index, kLastUsedAttribute)) {
    if (const auto* d = date->get<p::Date>()) entry.last_used_date = saturating_seconds(d->absolute_time);
  }
  if (auto count = query.result_attribute(index, kUseCountAttribute)) {
    if (const auto* n = count->get<p::Number>()) entry.use_count = non_negative_count(*n);
  }
  entry.path = std::move(*path);
  return entry;
}

}  // namespace cua::app_catalog
