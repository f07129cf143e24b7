#include "app/server/connection_slots.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/mutex.h"

namespace corvane::app {

namespace {

// Connections served at once: a sixth of the descriptors the process may open, within these
// bounds. Each takes two, and as many again may still be ending after being closed to make room,
// so two thirds at most go to connections; the rest stay for files, the node and mail. A
// connection waiting for its request costs no thread, only its socket and read buffer. When all
// are taken, the one that has waited longest for a request is closed to make room; only
// connections whose request passed the guard are never taken.
constexpr int kMinConnections = 64;
constexpr int kMaxConnections = 4096;

}  // namespace

int ConnectionSlots::ForDescriptorLimit(uint64_t descriptors) {
  return static_cast<int>(std::clamp<uint64_t>(descriptors / 6, kMinConnections, kMaxConnections));
}

void ConnectionSlots::SetMax(int n) {
  MutexLock lock(mu_);
  max_ = n;
}

int ConnectionSlots::max() {
  MutexLock lock(mu_);
  return max_;
}

ConnectionSlots::Admission ConnectionSlots::Admit(int fd, bool any) {
  MutexLock lock(mu_);
  if (stopping_) return Admission::kRefused;
  if (slots_ >= max_) {
    // Every slot serves a request that passed the guard, or connections closed to make room
    // are still ending: counting those too keeps a flood from piling them up.
    if (waiting_.empty() || active_ >= 2 * max_) return Admission::kRefused;
    // One whose request has arrived and waits to be read is not waiting for its client any
    // more: the next oldest goes instead. When all the oldest have bytes unread, the I/O
    // threads are behind: the caller waits a moment for them before taking the oldest anyway.
    // Bytes behind an answer the client does not read are its next requests: they do not count.
    auto victim = waiting_.end();
    int looked = 0;
    for (auto it = waiting_.begin(); it != waiting_.end() && looked < 16; ++it, ++looked) {
      int unread = 0;
      if (!conns_[it->second].reader && ::ioctl(it->second, FIONREAD, &unread) == 0 &&
          unread > 0)
        continue;
      victim = it;
      break;
    }
    if (victim == waiting_.end()) {
      if (!any) return Admission::kBusy;
      victim = waiting_.begin();
    }
    int vfd = victim->second;
    waiting_.erase(victim);
    ::shutdown(vfd, SHUT_RDWR);
    Conn& v = conns_[vfd];
    v.reclaimed = true;
    v.waiting = false;
    --slots_;
  }
  Conn& c = conns_[fd];
  c = Conn{false, false, ++wait_seq_, true, false};
  waiting_.insert({c.since, fd});
  ++slots_;
  ++active_;
  return Admission::kAdmitted;
}

void ConnectionSlots::forget(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  if (it->second.waiting) waiting_.erase({it->second.since, fd});
  if (!it->second.reclaimed) --slots_;
  conns_.erase(it);
}

void ConnectionSlots::Release(int fd) {
  MutexLock lock(mu_);
  forget(fd);
  ::close(fd);
  --active_;
  cv_.notify_all();
}

void ConnectionSlots::Track(int fd) {
  MutexLock lock(mu_);
  Conn& c = conns_[fd];
  c = Conn{false, false, ++wait_seq_, true, false};
  waiting_.insert({c.since, fd});
}

void ConnectionSlots::Untrack(int fd) {
  MutexLock lock(mu_);
  auto it = conns_.find(fd);
  if (it != conns_.end() && it->second.waiting) waiting_.erase({it->second.since, fd});
  conns_.erase(fd);
}

void ConnectionSlots::MarkWaiting(int fd, Wait what) {
  MutexLock lock(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.reclaimed) return;
  Conn& c = it->second;
  if (what == Wait::kRequest) c.trusted = false;
  if (c.trusted) return;
  if (c.waiting) waiting_.erase({c.since, fd});
  c.since = ++wait_seq_;
  c.waiting = true;
  c.reader = what == Wait::kReader;
  waiting_.insert({c.since, fd});
}

void ConnectionSlots::MarkBusy(int fd) {
  MutexLock lock(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end() || !it->second.waiting) return;
  waiting_.erase({it->second.since, fd});
  it->second.waiting = false;
}

void ConnectionSlots::MarkTrusted(int fd) {
  MarkBusy(fd);
  MutexLock lock(mu_);
  auto it = conns_.find(fd);
  if (it != conns_.end()) it->second.trusted = true;
}

bool ConnectionSlots::WaitForRoom() {
  // Connections closed to make room that are still ending count against a new one: until they
  // are gone, new connections wait in the listen queue rather than being refused.
  MutexLock lock(mu_);
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return stopping_ || active_ < 2 * max_; });
  return !stopping_;
}

void ConnectionSlots::Pause(std::chrono::milliseconds d) {
  MutexLock lock(mu_);
  cv_.wait_for(lock.native(), d, [&]() REQUIRES(mu_) { return stopping_; });
}

void ConnectionSlots::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (const auto& [c, conn] : conns_) ::shutdown(c, SHUT_RDWR);
  }
  cv_.notify_all();
}

void ConnectionSlots::WaitUntilEmpty(std::optional<std::chrono::milliseconds> limit) {
  MutexLock lock(mu_);
  if (limit)
    cv_.wait_for(lock.native(), *limit, [&]() REQUIRES(mu_) { return active_ == 0; });
  else
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return active_ == 0; });
}

}  // namespace corvane::app
