// A Spotlight query over the scene's applications and extra metadata entries.
// The query language covers conjunctions of comparisons:
//   attribute == "text*"   attribute != "text"   attribute >= $time.today(-14)   attribute > 3
#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>

#include "cua/time.h"
#include "facilities.h"

namespace sim {
namespace {

// One comparison. The alternative held by operand decides in matches() whether text or numbers are
// compared.
struct Clause {
  std::string attribute;
  std::string op;
  std::variant<std::string, double> operand;  // a pattern, or a number/date
};

// Splits the text at each && and parses the parts one by one. One part outside the supported form,
// an empty part included, rejects the whole query with nullopt instead of being ignored.
std::optional<std::vector<Clause>> parse_query(std::string_view text) {
  // Groups: 1 is the attribute, 2 the operator, then exactly one of 3 (quoted text without its
  // quotes), 4 (day offset) or 5 (plain number) takes part in a match.
  static const std::regex clause(
      R"re(^\s*(\w+)\s*(==|!=|>=|<=|>|<)\s*(?:"((?:[^"\\]|\\.)*)"|\$time\.today\(\s*([+-]?\d+)\s*\)|([+-]?\d+(?:\.\d+)?))\s*$)re");
  std::vector<Clause> out;
  std::string rest(text);
  for (;;) {
    const auto cut = rest.find("&&");
    const std::string part = rest.substr(0, cut);
    std::smatch m;
    if (!std::regex_match(part, m, clause)) return std::nullopt;
    Clause c{m[1], m[2], std::string()};
    // Tests whether the group took part, not its length: the operand "" is a valid, empty pattern.
    if (m[3].matched) {
      // Drops the backslash of each escape, so \" in the query becomes a plain quote.
      c.operand = std::regex_replace(m[3].str(), std::regex(R"(\\(.))"), "$1");
    } else if (m[4].matched) {
      // Start of today (UTC) in seconds since 2001, moved by whole days.
      const double since_2001 = static_cast<double>(unix_now_ms() / 1000 - cua::kUnixToReferenceSeconds);
      // Rounds down to a whole day. 800000000 seconds give 9259 full days, so today is 799977600,
      // and an offset of -14 takes off 1209600 to reach 798768000.
      const double today = std::floor(since_2001 / 86400.0) * 86400.0;
      c.operand = today + std::stod(m[4].str()) * 86400.0;
    } else {
      c.operand = std::stod(m[5].str());
    }
    out.push_back(std::move(c));
    if (cut == std::string::npos) break;
    rest = rest.substr(cut + 2);
  }
  return out;
}

// Matches the whole text, case-sensitively. For "Saf*" and "Safari" the first three characters are
// consumed one by one, then the star takes "ari".
bool wildcard_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // The bound includes text.size() so that a star can also swallow everything, leaving an empty
    // rest for the end of the pattern.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (wildcard_match(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && wildcard_match(pattern.substr(1), text.substr(1));
}

// Puts dates and numbers on one scale, so a date can be compared with the seconds computed for
// $time.today. Other kinds of value yield nullopt.
std::optional<double> as_number(const p::Value& v) {
  if (const auto* d = v.get<p::Date>()) return d->absolute_time;
  if (const auto* n = v.get<p::Number>()) {
    return std::visit([](auto x) { return static_cast<double>(x); }, n->value);
  }
  return std::nullopt;
}

using Item = std::map<std::string, p::Value>;

// An absent attribute or one of the wrong kind fails every comparison, != included: an item
// without a use count is not found by "use count != 3".
bool matches(const Item& item, const Clause& c) {
  const auto it = item.find(c.attribute);
  if (it == item.end()) return false;
  if (const auto* pattern = std::get_if<std::string>(&c.operand)) {
    const auto* s = it->second.get<std::string>();
    if (s == nullptr) return false;
    const bool eq = wildcard_match(*pattern, *s);
    // Text has no ordering here, so >=, <=, > and < against a quoted operand are false.
    return c.op == "==" ? eq : c.op == "!=" ? !eq : false;
  }
  const auto x = as_number(it->second);
  const double y = std::get<double>(c.operand);
  if (!x) return false;
  if (c.op == "==") return *x == y;
  if (c.op == "!=") return *x != y;
  if (c.op == ">=") return *x >= y;
  if (c.op == "<=") return *x <= y;
  if (c.op == ">") return *x > y;
  // Only < is left, since the regular expression in parse_query admits just these six operators.
  return *x < y;
}

Item app_item(StateStore& store, const Application& a) {
  const std::string path = store.resolve(a.bundle);
  Item item;
  item["kMDItemPath"] = p::Value(path);
  item["kMDItemFSName"] = p::Value(std::filesystem::path(path).filename().string());
  item["kMDItemDisplayName"] = p::Value(a.name);
  item["kMDItemContentType"] = p::Value(std::string("com.apple.application-bundle"));
  // Unset usage data leaves the attribute out, so an application that was never used drops out of
  // queries on it.
  if (a.last_used) item["kMDItemLastUsedDate_Ranking"] = p::Value(p::Date{static_cast<double>(*a.last_used)});
  if (a.use_count) item["kMDItemUseCount"] = p::integer_value(static_cast<std::int64_t>(*a.use_count));
  return item;
}

// Extra entries: a number as date stays a date; any other JSON value keeps its own type.
Item extra_item(StateStore& store, const SpotlightEntry& e) {
  const std::string path = store.resolve(e.path);
  Item item;
  item["kMDItemPath"] = p::Value(path);
  item["kMDItemFSName"] = p::Value(std::filesystem::path(path).filename().string());
  if (e.display_name) item["kMDItemDisplayName"] = p::Value(*e.display_name);
  item["kMDItemContentType"] = p::Value(std::string("com.apple.application-bundle"));
  // A last_used of another type, such as a string, fails numeric and date comparisons, yet the
  // entry can still be found through its other attributes.
  if (e.last_used) {
    item["kMDItemLastUsedDate_Ranking"] =
        e.last_used->is_number() ? p::Value(p::Date{e.last_used->get<double>()}) : value_from_json(*e.last_used);
  }
  if (e.use_count) item["kMDItemUseCount"] = value_from_json(*e.use_count);
  return item;
}

// A query's life is execute(), then run(), which blocks its thread and calls the observer from
// there, until stop() is called from another thread. The mutex guards the results and the stop
// flag, which both sides use.
class SimQuery : public p::MetadataQuery {
 public:
  SimQuery(std::shared_ptr<Desktop> d, std::vector<Clause> clauses)
      : d_(std::move(d)), clauses_(std::move(clauses)) {}

  void set_search_scope(std::vector<std::string> scopes) override { scopes_ = std::move(scopes); }
  void set_observer(std::function<void(p::QueryNotification)> observer) override {
    observer_ = std::move(observer);
  }
  bool execute(bool wants_updates) override {
    const auto scene = d_->scene();
    if (!scene || scene->faults.spotlight_fail == "execute") return false;
    wants_updates_ = wants_updates;
    executing_ = true;
    return true;
  }

  void run() override {
    if (!executing_) return;
    auto scene = d_->scene();
    if (!scene) return;
    // A stop during the delay ends the run without DidFinish. A delay of 0 still checks the flag
    // once.
    if (wait(std::chrono::milliseconds(scene->faults.spotlight_finish_delay_ms))) return;
    gather(*scene);
    notify(p::QueryNotification::DidFinish);
    if (scene->faults.spotlight_fail == "stop_after_finish" || !wants_updates_) return;
    // Live updates: whenever the state changes, the results are gathered again.
    while (!wait(std::chrono::milliseconds(200))) {
      auto now = d_->scene();
      // Compares pointers, not contents, so an unchanged scene costs no new gathering. An
      // unreadable state is skipped and tried again 200 ms later.
      if (!now || now == scene) continue;
      scene = now;
      if (updates_disabled_ > 0) continue;
      gather(*scene);
      notify(p::QueryNotification::DidUpdate);
    }
  }

  void stop() override {
    {
      // Set under the mutex so that a thread between checking the flag and going to sleep cannot
      // miss the wake-up. The flag is never cleared, so a stopped query cannot be run again.
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  // Calls nest: two disables need two enables before updates resume, and surplus enables are
  // ignored.
  void disable_updates() override { ++updates_disabled_; }
  void enable_updates() override {
    if (updates_disabled_ > 0) --updates_disabled_;
  }
  std::size_t result_count() override {
    std::lock_guard guard(mutex_);
    return results_.size();
  }
  std::optional<p::Value> result_attribute(std::size_t index, std::string_view name) override {
    std::lock_guard guard(mutex_);
    // The list may have been replaced by a shorter one since result_count(), so the index is
    // checked again under the lock.
    if (index >= results_.size()) return std::nullopt;
    const auto it = results_[index].find(std::string(name));
    if (it == results_[index].end()) return std::nullopt;
    return it->second;
  }

 private:
  // True when stop() was called during the wait.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  // Builds the new list without the mutex and takes it just for the swap, so readers see either
  // the old or the new results in full. An item must satisfy all clauses.
  void gather(const Scene& s) {
    std::vector<Item> found;
    auto consider = [&](Item item) {
      for (const auto& c : clauses_) {
        if (!matches(item, c)) return;
      }
      found.push_back(std::move(item));
    };
    for (const auto& a : s.applications) {
      // Without a bundle there is no path to report, so the application is left out.
      if (!a.bundle.empty()) consider(app_item(d_->store(), a));
    }
    for (const auto& e : s.spotlight_extra) consider(extra_item(d_->store(), e));
    std::lock_guard guard(mutex_);
    results_ = std::move(found);
  }

  void notify(p::QueryNotification n) {
    // Must be called without the mutex held: the observer may read results, and those methods lock
    // the same non-recursive mutex.
    if (observer_) observer_(n);
  }

  // Shared ownership keeps the desktop alive for as long as the query exists.
  std::shared_ptr<Desktop> d_;
  std::vector<Clause> clauses_;
  std::vector<std::string> scopes_;
  std::function<void(p::QueryNotification)> observer_;
  bool wants_updates_ = false;
  bool executing_ = false;
  std::atomic<int> updates_disabled_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Item> results_;
};

}  // namespace

// Returns null for an unreadable scene, the create fault or a query text that parse_query does not
// support.
std::unique_ptr<p::MetadataQuery> SimSpotlight::create_query(std::string_view query_text) {
  const auto scene = d_.scene();
  if (!scene || scene->faults.spotlight_fail == "create") return nullptr;
  auto clauses = parse_query(query_text);
  if (!clauses) return nullptr;
  return std::make_unique<SimQuery>(d_.shared_from_this(), std::move(*clauses));
}

}  // namespace sim
