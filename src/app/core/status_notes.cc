/*
 * Keeps the latest update result and protection note under one lock and counts each change; the
 * note is logged after the lock is released.
 */
#include "app/core/status_notes.h"

#include "base/log.h"

namespace corvane::app {

json::value UpdateInfo::ToJSON() const {
  json::object o;
  o["available"] = available;
  if (!version.empty()) o["version"] = version;
  return o;
}

void StatusNotes::SetUpdate(UpdateInfo info) {
  MutexLock l(mu_);
  // Raised before the field but under the lock: a reader who sees the new number and then locks
  // gets the new value.
  version_.fetch_add(1, std::memory_order_acq_rel);
  update_ = std::move(info);
}

UpdateInfo StatusNotes::Update() const {
  MutexLock l(mu_);
  return update_;
}

void StatusNotes::NoteProtect(std::string note) {
  {
    MutexLock l(mu_);
    version_.fetch_add(1, std::memory_order_acq_rel);
    protect_note_ = note;
  }
  LogInfo(note);
}

std::string StatusNotes::ProtectNote() const {
  MutexLock l(mu_);
  return protect_note_;
}

}  // namespace corvane::app
