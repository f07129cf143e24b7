// The Merkle tree that binds record fingerprints to a collection root:
//   leaf    = H(0x00 || fingerprint hash)
//   node    = H(0x01 || left || right); an unpaired last node moves up unchanged
//   root    = H("kelvora-poh-collection-root:v1" || total as 8 bytes BE || top node)
// The path lists the siblings from the leaf level upwards, skipping the levels where the node
// had none.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "crypto/crypto.h"
#include "types/ids.h"

namespace corvane::anchor {

inline constexpr std::string_view kCollectionRootTag = "kelvora-poh-collection-root:v1";

// Whether `path` leads from `leaf` at position `index` of `total` leaves to `root`.
bool VerifyCollectionPath(const crypto::Hasher& hasher, int64_t index, int64_t total,
                          std::span<const Bytes> path, const types::DataHash& leaf,
                          const types::DataHash& root);

// The builder's side (the development node and tests): the root over `leaves`, and the path
// for one of them. `leaves` must not be empty and `index` must be within it.
Bytes CollectionRoot(const crypto::Hasher& hasher, std::span<const types::DataHash> leaves);
std::vector<Bytes> CollectionPath(const crypto::Hasher& hasher,
                                  std::span<const types::DataHash> leaves, size_t index);

}  // namespace corvane::anchor
