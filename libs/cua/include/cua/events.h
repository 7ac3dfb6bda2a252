// Structured diagnostic events (target, level, message, named fields) and the
// separate BRISQ_CUA_DIAGNOSTICS line writer.
//
// No sink is installed by default, so events cost one atomic load and are
// silent; tests install a capturing sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cua::events {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  std::string target;
  Level level;
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void record(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr removes it); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// True when an installed sink wants events of this target and level; lets
// callers skip computing expensive fields.
bool enabled(std::string_view target, Level level);

void emit(std::string_view target, Level level, std::string_view message,
          std::vector<Field> fields = {});

// A sink that keeps every event, for tests.
class CapturingSink : public Sink {
 public:
  explicit CapturingSink(Level min_level = Level::Trace) : min_level_(min_level) {}
  [[nodiscard]] bool enabled(std::string_view target, Level level) const override;
  void record(const Event& event) override;
  [[nodiscard]] std::vector<Event> events() const;

 private:
  Level min_level_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a sink for the lifetime of the guard and restores the previous one.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(set_sink(std::move(sink))) {}
  ~ScopedSink() { set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace cua::events

namespace cua::diagnostics {

// True exactly when BRISQ_CUA_DIAGNOSTICS is "1" (read on every call).
bool enabled();

// Writes "brisq-cua " + text + "\n" on standard error in one write when enabled.
void line(std::string_view text);

}  // namespace cua::diagnostics
