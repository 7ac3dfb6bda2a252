#include "cua/events.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cua::events {
namespace {

// The sink itself lives under a mutex; `g_installed` mirrors whether one is set so
// that the common case (no sink) costs one relaxed-enough atomic load.
std::atomic<bool> g_installed{false};

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> s;  // guarded by sink_mutex()
  return s;
}

std::shared_ptr<Sink> current_sink() {
  if (!g_installed.load(std::memory_order_acquire)) return nullptr;
  const std::lock_guard<std::mutex> lock(sink_mutex());
  return sink_slot();
}

}  // namespace

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  const std::lock_guard<std::mutex> lock(sink_mutex());
  const bool installed = sink != nullptr;
  std::shared_ptr<Sink> previous = std::exchange(sink_slot(), std::move(sink));
  g_installed.store(installed, std::memory_order_release);
  return previous;
}

bool enabled(std::string_view target, Level level) {
  const std::shared_ptr<Sink> sink = current_sink();
  return sink != nullptr && sink->enabled(target, level);
}

void emit(std::string_view target, Level level, std::string_view message, std::vector<Field> fields) {
  const std::shared_ptr<Sink> sink = current_sink();
  if (sink == nullptr || !sink->enabled(target, level)) return;
  Event event{std::string(target), level, std::string(message), std::move(fields)};
  sink->record(event);
}

bool CapturingSink::enabled(std::string_view /*target*/, Level level) const {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(min_level_);
}

void CapturingSink::record(const Event& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CapturingSink::events() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

}  // namespace cua::events

namespace cua::diagnostics {

bool enabled() {
  const char* value = std::getenv("BRISQ_CUA_DIAGNOSTICS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void line(std::string_view text) {
  if (!enabled()) return;
  std::string out;
  out.reserve(text.size() + 11);
  out.append("brisq-cua ").append(text).push_back('\n');
  // One write(2) so that concurrent lines do not interleave; only an interrupted
  // or short write is continued.
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace cua::diagnostics
