// One small JSON file of the data folder that a store keeps in step with its memory: read once,
// written whole (".tmp", 0600, rename) after each change, the newest state winning when saves
// race. A file that cannot be read is never overwritten in place: it is moved to ".bad" before
// the first save, so the user's data is not lost silently.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace corvane::app {

class keptFile {
 public:
  // `path` empty: memory only. `what` names the data in log lines ("signing senders").
  keptFile(std::string path, std::string what, size_t limit);

  // The file's JSON, or none when it is missing, unreadable or not of the form `shape_ok`
  // accepts (the latter two are logged and the file is set aside at the next save).
  std::optional<json::value> Load(bool (*shape_ok)(const json::value&));
  // Marks the file as holding entries the store could not take, so it is set aside too.
  void SetAside(const std::string& reason);
  // Writes `bytes`, the store's state after change number `snapshot`; an older snapshot than the
  // one on disk is skipped.
  void Save(const std::string& bytes, uint64_t snapshot);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const std::string what_;
  const size_t limit_;
  std::mutex mu_;           // held across the write and its rename
  uint64_t written_ = 0;    // guarded by mu_
  bool set_aside_ = false;  // guarded by mu_
};

}  // namespace corvane::app
