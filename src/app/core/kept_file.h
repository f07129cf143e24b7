// One small JSON file of the data folder that a store keeps in step with its memory: read once,
// written whole (".tmp", 0600, fsync, rename under the writers' lock) by a writer thread of its
// own, so that a check or a request never waits for the disk. Changes are gathered: the file is
// written at most once per delay, a burst of changes becoming one write, and at once by Flush,
// which the program calls when it locks, stops and ends. A killed process loses at most the
// changes of the last delay (plus a write in progress); the file on disk is always one whole
// state. A file that cannot be read is never overwritten in place: it is moved to ".bad" (or,
// when that holds an earlier one, ".bad.2", ".bad.3" ...) before the first write, so the user's
// data is not lost silently. A write that fails is logged and the file keeps its last state; the
// next change writes the whole state again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/mutex.h"

namespace corvane::app {

// How long changes are gathered before the file is written.
inline constexpr std::chrono::milliseconds kKeptFileDelay{500};

class KeptFile {
 public:
  // The store's state as its file's bytes, and the number of changes that state holds (a
  // counter the store raises with each change). Called without any lock of this file held.
  using Snapshot = std::function<std::pair<std::string, uint64_t>()>;

  // `path` empty: memory only. `what` names the data in log lines ("signing senders").
  KeptFile(std::string path, std::string what, size_t limit);
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // The file's JSON, or none when it is missing, unreadable or not of the form `shape_ok`
  // accepts (the latter two are logged and the file is set aside at the next save).
  std::optional<json::value> Load(bool (*shape_ok)(const json::value&));
  // Marks the file as holding entries the store could not take, so it is set aside too.
  void SetAside(const std::string& reason);

  // Writes `bytes`, the state after change number `snapshot`, now, on the caller's thread; an
  // older snapshot than the one on disk is skipped. For stores that change rarely.
  void Save(const std::string& bytes, uint64_t snapshot);

  // Stores that change often instead say where the state comes from (once, before the first
  // change) and report each change; the writer thread takes the state when it writes.
  void SetSource(Snapshot source);
  // The state changed: it is written within the delay. After Close it is written at once.
  void Changed();
  // Writes the state now unless the file already holds it; on return the file holds the state
  // as it was at the call (or a newer one), unless the write failed (logged).
  void Flush();
  // Writes what is pending and ends the writer thread. A store calls it before its state goes.
  void Close();

  void SetDelayForTest(std::chrono::milliseconds delay);
  // How many times the file was written.
  uint64_t Writes() const;
  const std::string& path() const { return path_; }

 private:
  void run();
  void write();

  const std::string path_;
  const std::string what_;
  const size_t limit_;
  Snapshot source_;  // set before the writer starts

  mutable Mutex file_mu_;                      // held across the write and its rename
  uint64_t written_ GUARDED_BY(file_mu_) = 0;  // the change count of the file on disk
  uint64_t writes_ GUARDED_BY(file_mu_) = 0;
  bool set_aside_ GUARDED_BY(file_mu_) = false;

  Mutex mu_;
  std::condition_variable cv_;
  bool pending_ GUARDED_BY(mu_) = false;  // changes not yet written
  bool closed_ GUARDED_BY(mu_) = false;
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){kKeptFileDelay};
  std::thread writer_ GUARDED_BY(mu_);  // started at the first change
};

// What every store kept in one file holds: the file, the lock of the store's state and the
// count of its changes, which the file's snapshots carry. A store reads its file in its own
// constructor and closes it in its destructor, while the state its snapshots read still exists.
class KeptStore {
 public:
  KeptStore(const KeptStore&) = delete;
  KeptStore& operator=(const KeptStore&) = delete;

  // Writes the file now when changes are pending (they are otherwise written within
  // kKeptFileDelay, in the background).
  void Flush() { file_.Flush(); }
  KeptFile& file() { return file_; }

 protected:
  // `path` empty: memory only.
  KeptStore(std::string path, std::string what, size_t limit)
      : file_(std::move(path), std::move(what), limit) {}
  ~KeptStore() = default;

  KeptFile file_;
  mutable Mutex mu_;
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // changes made so far
};

// The path of `file_name` in the data folder; empty (memory only) when there is none, which is
// logged as "no data folder: " and `memory_only` ("recent activity is kept in memory only").
std::string KeptPathOrEmpty(const char* file_name, const char* memory_only);

// Load's shape check for a file that holds one JSON object.
bool IsJSONObject(const json::value& v);

// A time kept as a string of decimal nanoseconds since 1970; none when `v` is not one.
std::optional<int64_t> ParseKeptNanos(const json::value& v);

// Writes every kept file's pending changes now: when the identity is locked and before the
// program ends (also run at exit).
void FlushKeptFiles();

}  // namespace corvane::app
