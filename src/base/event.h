// A one-shot event: raised once, then stays raised. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/mutex.h"

namespace corvane {

class OneShotEvent {
 public:
  // Returns true only for the call that raised it.
  bool Raise() {
    MutexLock lock(mu_);
    if (raised_) return false;
    raised_ = true;
    cv_.notify_all();
    return true;
  }
  bool Raised() const {
    MutexLock lock(mu_);
    return raised_;
  }
  void Wait() const {
    MutexLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return raised_; });
  }
  // True when raised within `d`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    MutexLock lock(mu_);
    return cv_.wait_for(lock.native(), d, [&]() REQUIRES(mu_) { return raised_; });
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane
