// A one-shot event: raised once, then stays raised. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane {

class OneShotEvent {
 public:
  // Returns true only for the call that raised it.
  bool Raise() {
    std::lock_guard<std::mutex> lock(mu_);
    if (raised_) return false;
    raised_ = true;
    cv_.notify_all();
    return true;
  }
  bool Raised() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_;
  }
  void Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }
  // True when raised within `d`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

}  // namespace corvane
