// The development network's signing keys: the validators' and the verification root's seeds are
// committed in the repository (public, development only); the gateway's and the checkpoint
// node's keys belong to one node and are made at its first start.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"

namespace corvane::devnode {

struct DevKeys {
  std::vector<crypto::Ed25519Key> validators;
  std::optional<crypto::Ed25519Key> verify_root;
};

// Reads the committed development seeds from `dir`.
Result<DevKeys> LoadDevKeys(const std::string& dir);

// The folder of committed seeds in this source tree (set by the build).
std::string DefaultDevKeysDir();

// Warns on standard error when this build's trust configuration (the validators agents of this
// build trust) is not the validator set of `keys`: such agents will not accept its anchors.
void WarnIfUntrusted(const DevKeys& keys);

// A node's own key: the hex seed in `path` (mode 0600), made when missing. An empty path makes
// a key that is kept nowhere.
Result<crypto::Ed25519Key> LoadOrMakeNodeKey(const std::string& path);

// A fresh key kept nowhere, for the node's deliberately forged records; aborts when the system
// cannot make one.
crypto::Ed25519Key ThrowAwayKey();

// The lower-case hex of the first 32 bytes of SHA-512 of the key: its validator or node id.
std::string KeyID(const crypto::Ed25519Key& key);

}  // namespace corvane::devnode
