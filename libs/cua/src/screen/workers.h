// The image path's worker threads: started once for the process and shared by
// every encode and resize, whichever thread asks. The asking thread works on
// its own batch too, so a batch never waits behind a busy pool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace cua::screen {

class Workers {
 public:
  // The process's pool: one thread fewer than the machine has cores.
  static Workers& shared();

  // Threads that can work on one batch, the asking one included.
  [[nodiscard]] std::size_t size() const;

  // Runs task(0) .. task(count - 1), spread over the pool and this thread, and
  // returns once every one has finished.
  void run(std::size_t count, const std::function<void(std::size_t)>& task);

  // The same in two halves: start hands the tasks to the pool and returns at once;
  // wait works on whatever no pool thread has taken yet and returns once every
  // task has finished. Every started job must be waited for.
  struct Job;
  std::shared_ptr<Job> start(std::size_t count, std::function<void(std::size_t)> task);
  void wait(Job& job);
  // Waits for several: works on every one first, so it never sits idle behind one
  // a pool thread is running while another is still untouched.
  void wait(std::span<const std::shared_ptr<Job>> jobs);

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

 private:
  explicit Workers(std::size_t threads);
  // Takes the job out of the queue and waits until every task of it has finished.
  void finish(Job& job);
  struct State;
  State* state_;
};

}  // namespace cua::screen
