#include "devnode/dev_keys.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "base/file.h"
#include "base/text.h"
#include "corvane_config.h"

#ifndef CORVANE_DEV_KEYS_DIR
#define CORVANE_DEV_KEYS_DIR "devnode/dev_keys"
#endif

namespace corvane::devnode {
namespace {

Result<crypto::Ed25519Key> SeedFile(const std::string& path) {
  auto text = ReadFile(path, 4096);
  if (!text.ok()) return text.error();
  auto seed = HexDecode(TrimSpace(*text));
  if (!seed.ok() || seed->size() != crypto::kEd25519SeedSize) {
    return Error("the seed file " + path + " does not hold 64 hex characters");
  }
  auto key = crypto::Ed25519Key::FromSeed(*seed);
  SecureWipe(*seed);
  return key;
}

}  // namespace

std::string DefaultDevKeysDir() { return CORVANE_DEV_KEYS_DIR; }

std::string KeyID(const crypto::Ed25519Key& key) {
  Bytes d = crypto::SHA512(key.Public());
  return HexEncode(ByteView(d.data(), 32));
}

Result<DevKeys> LoadDevKeys(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> validator_files;
  std::string root_file;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".seed")) continue;
    if (name.starts_with("validator")) validator_files.push_back(e.path().string());
    if (name.starts_with("verify-root")) root_file = e.path().string();
  }
  if (ec) return Error("the development keys in " + dir + " cannot be read: " + ec.message());
  std::sort(validator_files.begin(), validator_files.end());
  DevKeys keys;
  for (const auto& f : validator_files) {
    auto k = SeedFile(f);
    if (!k.ok()) return k.error();
    keys.validators.push_back(std::move(*k));
  }
  if (keys.validators.empty()) return Error("no validator seeds in " + dir);
  if (!root_file.empty()) {
    auto k = SeedFile(root_file);
    if (!k.ok()) return k.error();
    keys.verify_root = std::move(*k);
  }
  return keys;
}

void WarnIfUntrusted(const DevKeys& keys) {
#if defined(CORVANE_CONFIG_HAS_VALIDATORS)
  std::vector<std::string> built_in;
  for (std::string_view v : config::kValidatorList) built_in.emplace_back(ASCIILower(v));
  std::vector<std::string> ours;
  for (const auto& k : keys.validators) ours.push_back(KeyID(k));
  std::sort(built_in.begin(), built_in.end());
  std::sort(ours.begin(), ours.end());
  if (built_in != ours) {
    std::fprintf(stderr,
                 "corvane-devnode: warning: these validator seeds are not the validator set this "
                 "build trusts; agents built with it will not accept this node's anchors\n");
  }
#else
  (void)keys;
#endif
}

crypto::Ed25519Key ThrowAwayKey() {
  auto k = crypto::Ed25519Key::Generate();
  if (!k.ok()) {
    std::fprintf(stderr, "corvane-devnode: %s\n", k.error().text().c_str());
    std::abort();
  }
  return std::move(*k);
}

Result<crypto::Ed25519Key> LoadOrMakeNodeKey(const std::string& path) {
  if (!path.empty()) {
    auto existing = ReadFile(path, 4096);
    if (existing.ok()) return SeedFile(path);
  }
  Bytes seed = crypto::RandomOrDie(crypto::kEd25519SeedSize, "no randomness for a node key");
  auto key = crypto::Ed25519Key::FromSeed(seed);
  if (key.ok() && !path.empty()) {
    std::string hex = HexEncode(seed);
    Status st = WriteFileAtomic(path, hex + "\n");
    SecureWipe(hex);
    if (!st.ok()) {
      SecureWipe(seed);
      return st.error();
    }
  }
  SecureWipe(seed);
  return key;
}

}  // namespace corvane::devnode
