// Threads that run handlers, which may block for as long as a network call takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/mutex.h"

namespace corvane::app {

// A job never waits for a busy worker: when none is idle a new one starts, and one left idle for
// a while ends, down to a few kept. The destructor waits for every worker to end.
class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when no thread could be had to run `job`.
  bool Submit(std::function<void()> job);

 private:
  static constexpr int kKept = 4;
  static constexpr auto kIdleEnd = std::chrono::seconds(30);

  void run(std::function<void()> job);

  Mutex mu_;
  std::condition_variable cv_, gone_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;  // waiting and not yet claimed
  int threads_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::app
