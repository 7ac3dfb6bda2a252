// The simulated desktop's event feed: a watched application's state (its
// windows, their trees and what of them shows now) is looked at on every
// question and at a short beat while waiting; each change of it counts as one
// notification, made when it was seen.
#include <functional>
#include <thread>

#include "facilities.h"

namespace sim {
namespace {

// Writers of the state are other processes too; this is how often a wait looks.
constexpr std::chrono::milliseconds kLookBeat{4};

void add_shown(const Application& app, const std::vector<Node>& nodes, std::int64_t now, std::string& out) {
  for (const auto& n : nodes) {
    if (n.shown_for_ms) out += node_is_shown(app, n, now) ? '1' : '0';
    add_shown(app, n.children, now, out);
  }
}

// What an observation of the application could see, as one number.
std::size_t print_of(const Application& app) {
  const auto j = app_to_json(app);
  std::string seen = j["windows"].dump();
  if (j.contains("menu_bar")) seen += j["menu_bar"].dump();
  if (app.focused_window) seen += "/" + std::to_string(*app.focused_window);
  const std::int64_t now = unix_now_ms();
  seen += app_is_up(app, now) ? "/up:" : "/down:";
  for (const auto& w : app.windows) add_shown(app, w.children, now, seen);
  return std::hash<std::string>{}(seen);
}

class SimEventWatch : public p::EventWatch {
 public:
  SimEventWatch(Desktop& desktop, std::int32_t pid) : desktop_(desktop), pid_(pid) { look(); }

  p::EventTally tally() override {
    std::lock_guard lock(mutex_);
    look();
    return tally_;
  }

  p::EventTally wait_past(std::uint64_t seen, p::EventClock::time_point until) override {
    std::unique_lock lock(mutex_);
    for (;;) {
      look();
      const auto now = p::EventClock::now();
      if (tally_.count > seen || tally_.ended || now >= until) return tally_;
      lock.unlock();
      std::this_thread::sleep_for(std::min<p::EventClock::duration>(kLookBeat, until - now));
      lock.lock();
    }
  }

 private:
  void look() {
    if (tally_.ended) return;
    const auto scene = desktop_.scene();
    const Application* app = scene ? find_app_by_pid(*scene, pid_) : nullptr;
    if (app == nullptr || !app->running) {
      tally_.ended = true;
      return;
    }
    const std::size_t print = print_of(*app);
    if (print_ && *print_ == print) return;
    if (print_) {
      ++tally_.count;
      tally_.last = p::EventClock::now();
    }
    print_ = print;
  }

  Desktop& desktop_;
  std::int32_t pid_;
  std::mutex mutex_;
  std::optional<std::size_t> print_;
  p::EventTally tally_;
};

}  // namespace

std::shared_ptr<p::EventWatch> SimEvents::watch(std::int32_t pid) {
  auto w = std::make_shared<SimEventWatch>(d_, pid);
  if (w->tally().ended) return nullptr;
  return w;
}

}  // namespace sim
