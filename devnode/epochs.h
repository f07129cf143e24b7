// Epochs: every few seconds the records not yet anchored (attestations and secure replies) are
// anchored in a new epoch of the development network's chain, signed by the checkpoint node and
// the validators, and each record's anchor is stored beside it.
//
//   POST /dev/close-epoch   {"anchored"} (loopback; the caller checks the peer)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "crypto/crypto.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/store.h"

namespace corvane::devnode {

class Epochs {
 public:
  // All outlive this.
  Epochs(const DevKeys& keys, const crypto::Ed25519Key& checkpoint, Store& store)
      : keys_(keys), checkpoint_(checkpoint), store_(store) {}
  ~Epochs() { Stop(); }
  Epochs(const Epochs&) = delete;
  Epochs& operator=(const Epochs&) = delete;

  // Anchors every record not yet anchored in a new epoch; returns how many. Serialised.
  Result<size_t> Close();
  // Answers POST /dev/close-epoch.
  Response DevClose();

  // Closes an epoch every `period` on a thread of its own, until Stop.
  void Start(std::chrono::milliseconds period);
  void Stop();

 private:
  const DevKeys& keys_;
  const crypto::Ed25519Key& checkpoint_;
  Store& store_;

  Mutex close_mu_;  // serialises Close

  Mutex run_mu_;
  std::condition_variable run_cv_;
  bool stopping_ GUARDED_BY(run_mu_) = false;
  std::thread thread_;
};

}  // namespace corvane::devnode
