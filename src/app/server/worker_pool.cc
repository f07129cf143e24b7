#include "app/server/worker_pool.h"

#include <exception>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"

namespace corvane::app {

WorkerPool::~WorkerPool() {
  MutexLock lock(mu_);
  stop_ = true;
  cv_.notify_all();
  gone_.wait(lock.native(), [&]() REQUIRES(mu_) { return threads_ == 0; });
}

bool WorkerPool::Submit(std::function<void()> job) {
  MutexLock lock(mu_);
  if (stop_) return false;
  if (idle_ > 0) {
    --idle_;  // claimed: that worker takes this job, never the time-out
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  try {
    std::thread([this, first = std::move(job)]() mutable { run(std::move(first)); }).detach();
  } catch (const std::system_error&) {
    return false;  // a process limit
  }
  ++threads_;
  return true;
}

void WorkerPool::run(std::function<void()> job) {
  for (;;) {
    if (job) {
      try {
        job();
      } catch (const std::exception& e) {
        LogWarning("a request ended on an error", {{"reason", e.what()}});
      }
      job = nullptr;
    }
    MutexLock lock(mu_);
    ++idle_;
    bool got = cv_.wait_for(lock.native(), kIdleEnd,
                            [&]() REQUIRES(mu_) { return !jobs_.empty() || stop_; });
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
      continue;
    }
    if (got || threads_ > kKept) {  // stopping, or one idle worker too many
      --idle_;
      --threads_;
      gone_.notify_all();
      return;
    }
    --idle_;
  }
}

}  // namespace corvane::app
