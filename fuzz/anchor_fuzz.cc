// Anchors as the node service sends them: decode the JSON and run the whole verification, with
// the record's own kind and identifier, against a fixed validator set. A decoded anchor must
// also survive writing and reading back unchanged.
//
// The seed corpus/anchor/valid.json verifies: it was made with BuildAnchor and the keys below
// (each seed SHA-256 of "anchor fuzz " and a name), the others are damaged copies of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "anchor/builder.h"
#include "anchor/verify.h"
#include "anchor/wire.h"
#include "crypto/crypto.h"

namespace {

const std::vector<std::string>& ValidatorSet() {
  static const std::vector<std::string> kSet = [] {
    std::vector<std::string> out;
    for (const char* name : {"v1", "v2", "v3", "v4"}) {
      auto key = corvane::crypto::Ed25519Key::FromSeed(
          corvane::crypto::SHA256(corvane::AsBytes(std::string("anchor fuzz ") + name)));
      out.push_back(corvane::anchor::KeyID(key->Public()));
    }
    return out;
  }();
  return kSet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<anchor::Anchor> a = anchor::ParseAnchor(text);
  if (!a) return 0;
  auto master = anchor::VerifyAnchor(&*a, a->kind, a->record_id, ValidatorSet());
  if (master) (void)anchor::SettledBy(*master);
  if (a->anchor) (void)anchor::VerifyCommit(&*a->anchor, ValidatorSet(), 3);
  std::string written = json::serialize(anchor::ToJSON(*a));
  Result<anchor::Anchor> again = anchor::ParseAnchor(written);
  if (!again || json::serialize(anchor::ToJSON(*again)) != written) __builtin_trap();
  return 0;
}
