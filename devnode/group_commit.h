// Records written in groups: whoever is first in the queue commits every waiting record in one
// transaction, so concurrent writers share one sync to disk. A write returns once its record is
// committed (or the group failed).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/error.h"
#include "devnode/store.h"

namespace corvane::devnode {

class GroupCommit {
 public:
  // Records of `kind` (filed under no group) into `store`, which outlives this.
  GroupCommit(Store* store, std::string kind) : store_(store), kind_(std::move(kind)) {}

  // Stores `body` under `id` unless a record with this id is stored already (the same id is
  // the same record).
  Status PutNew(const std::string& id, const std::string& body, int64_t now);

 private:
  struct Write {
    const std::string* id;
    const std::string* body;
    int64_t now = 0;
    bool done = false;
    Status status;
  };

  Store* const store_;
  const std::string kind_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Write*> queue_;  // guarded by mu_
};

}  // namespace corvane::devnode
