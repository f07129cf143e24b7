// What other features leave for the status to show: the result of the last update check and the
// last note of the text protection.
//
// Locks: mu_ guards the fields and is held only to copy them; nothing is called under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/mutex.h"

namespace corvane::app {

// The result of the last update check.
struct UpdateInfo {
  bool available = false;
  std::string version;
  json::value ToJSON() const;
};

class StatusNotes {
 public:
  void SetUpdate(UpdateInfo info);
  UpdateInfo Update() const;
  // Kept for the status and logged.
  void NoteProtect(std::string note);
  std::string ProtectNote() const;
  // Counts the changes: what is read after this number shows every change it counts.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable Mutex mu_;
  std::atomic<uint64_t> version_{0};  // written under mu_
  UpdateInfo update_ GUARDED_BY(mu_);
  std::string protect_note_ GUARDED_BY(mu_);
};

}  // namespace corvane::app
