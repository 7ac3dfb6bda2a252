#include "screen/workers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace cua::screen {

// One started batch: its tasks are claimed one index at a time by whoever works on it.
struct Workers::Job {
  std::function<void(std::size_t)> task;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> helpers{0};  // pool threads holding the batch
  std::mutex mutex;
  std::condition_variable finished;

  void work() {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      task(i);
      if (done.fetch_add(1) + 1 == count) {
        const std::lock_guard lock(mutex);
        finished.notify_all();
      }
    }
  }
};

struct Workers::State {
  pid_t owner = ::getpid();  // the process whose threads these are
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job*> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  void loop() {
    for (;;) {
      Job* batch = nullptr;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        batch = queue.front();
        batch->helpers.fetch_add(1);
      }
      batch->work();
      {
        const std::lock_guard lock(mutex);
        if (const auto it = std::ranges::find(queue, batch); it != queue.end()) queue.erase(it);
      }
      const std::lock_guard lock(batch->mutex);
      batch->helpers.fetch_sub(1);
      batch->finished.notify_all();
    }
  }
};

Workers& Workers::shared() {
  static Workers workers(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return workers;
}

Workers::Workers(std::size_t threads) : state_(new State) {
  for (std::size_t i = 0; i < threads; ++i) state_->threads.emplace_back([s = state_] { s->loop(); });
}

Workers::~Workers() {
  // A forked child that exits (GLib's test bus watcher does) has none of the
  // threads, and the state still says they wait: there is nothing to stop.
  if (::getpid() != state_->owner) return;
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& t : state_->threads) t.join();
  delete state_;
}

std::size_t Workers::size() const { return state_->threads.size() + 1; }

void Workers::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  if (count == 1 || state_->threads.empty()) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  const auto job = start(count, task);
  wait(*job);
}

std::shared_ptr<Workers::Job> Workers::start(std::size_t count, std::function<void(std::size_t)> task) {
  auto job = std::make_shared<Job>();
  job->task = std::move(task);
  job->count = count;
  if (count == 0 || state_->threads.empty()) return job;  // the waiting thread does it all
  {
    const std::lock_guard lock(state_->mutex);
    state_->queue.push_back(job.get());
  }
  state_->wake.notify_all();
  return job;
}

void Workers::wait(Job& job) {
  job.work();
  finish(job);
}

void Workers::wait(std::span<const std::shared_ptr<Job>> jobs) {
  for (const auto& job : jobs) job->work();
  for (const auto& job : jobs) finish(*job);
}

void Workers::finish(Job& job) {
  {
    // No pool thread can pick the job up once it has left the queue.
    const std::lock_guard lock(state_->mutex);
    if (const auto it = std::ranges::find(state_->queue, &job); it != state_->queue.end()) state_->queue.erase(it);
  }
  std::unique_lock lock(job.mutex);
  job.finished.wait(lock, [&] { return job.done.load() == job.count && job.helpers.load() == 0; });
}

}  // namespace cua::screen
