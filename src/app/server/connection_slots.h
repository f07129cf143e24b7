// Admission of connections to a bounded number of slots, and reclaiming one to make room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/mutex.h"

namespace corvane::app {

// The connections of one server by socket. A connection waiting for its client (for a request
// header, for a body its handler asked for, or to read its answer) may be closed to make room
// for a new one; one whose request passed the guard keeps its slot until its next request.
class ConnectionSlots {
 public:
  enum class Admission { kAdmitted, kRefused, kBusy };

  // The slots for a process that may open `descriptors` files: a sixth of them, within bounds.
  static int ForDescriptorLimit(uint64_t descriptors);

  // Before the first Admit.
  void SetMax(int n);
  int max();

  // Takes a slot for `fd`, closing the connection that has waited longest for its client when
  // all are taken. kBusy: each of the oldest waiting connections has bytes unread; with `any`
  // the oldest is closed even then.
  Admission Admit(int fd, bool any);
  // Gives back the slot of an admitted connection and closes `fd`.
  void Release(int fd);
  // A socket served outside the slots (Server::Serve): tracked so it is shut at Stop.
  void Track(int fd);
  void Untrack(int fd);

  // What a connection waits for of its client: its next request header, a body its handler
  // asked for, or that it reads the answer being written. Only a waiting connection may be
  // closed to make room.
  enum class Wait { kRequest, kBody, kReader };
  void MarkWaiting(int fd, Wait what);
  void MarkBusy(int fd);
  void MarkTrusted(int fd);

  // Blocks while connections closed to make room, still ending, fill twice the slots. False
  // once stopping.
  bool WaitForRoom();
  // Waits `d` unless stopping.
  void Pause(std::chrono::milliseconds d);

  // Refuses every later admission and shuts every socket.
  void Stop();
  // Waits until no admitted connection is left, at most `limit` when one is given.
  void WaitUntilEmpty(std::optional<std::chrono::milliseconds> limit);

 private:
  struct Conn {
    bool trusted = false;    // its request passed the guard: never reclaimed
    bool reclaimed = false;  // shut to make room; its slot is free already
    uint64_t since = 0;      // when it last began waiting (a sequence number)
    bool waiting = true;     // in waiting_
    bool reader = false;     // waiting for its client to read an answer
  };
  void forget(int fd) REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  std::map<int, Conn> conns_ GUARDED_BY(mu_);  // open connection sockets
  int active_ GUARDED_BY(mu_) = 0;             // connections not yet ended
  int slots_ GUARDED_BY(mu_) = 0;              // connections not reclaimed
  int max_ GUARDED_BY(mu_) = 0;
  uint64_t wait_seq_ GUARDED_BY(mu_) = 0;
  // the connections that may be closed to make room, by `since`
  std::set<std::pair<uint64_t, int>> waiting_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::app
