#include "anchor/collection_path.h"

#include <cassert>

namespace corvane::anchor {
namespace {

Bytes HashLeaf(const crypto::Hasher& h, ByteView leaf) {
  Bytes in;
  in.reserve(1 + leaf.size());
  in.push_back(0x00);
  in.insert(in.end(), leaf.begin(), leaf.end());
  return h.Hash(in);
}

Bytes HashNode(const crypto::Hasher& h, ByteView left, ByteView right) {
  Bytes in;
  in.reserve(1 + left.size() + right.size());
  in.push_back(0x01);
  in.insert(in.end(), left.begin(), left.end());
  in.insert(in.end(), right.begin(), right.end());
  return h.Hash(in);
}

Bytes HashRoot(const crypto::Hasher& h, uint64_t total, ByteView top) {
  Bytes in(kCollectionRootTag.begin(), kCollectionRootTag.end());
  for (int shift = 56; shift >= 0; shift -= 8) in.push_back(static_cast<uint8_t>(total >> shift));
  in.insert(in.end(), top.begin(), top.end());
  return h.Hash(in);
}

}  // namespace

bool VerifyCollectionPath(const crypto::Hasher& hasher, int64_t index, int64_t total,
                          std::span<const Bytes> path, const types::DataHash& leaf,
                          const types::DataHash& root) {
  if (total <= 0 || index < 0 || index >= total) return false;
  Bytes h = HashLeaf(hasher, leaf.View());
  int64_t level = total;
  size_t used = 0;
  while (level > 1) {
    if (!(index == level - 1 && level % 2 == 1)) {
      if (used >= path.size() || path[used].size() != h.size()) return false;
      h = index % 2 == 1 ? HashNode(hasher, path[used], h) : HashNode(hasher, h, path[used]);
      ++used;
    }
    index /= 2;
    level = level / 2 + level % 2;  // (level + 1) / 2 without overflow at the largest total
  }
  if (used != path.size()) return false;
  Bytes r = HashRoot(hasher, static_cast<uint64_t>(total), h);
  return r.size() == types::kDataHashSize && ConstantTimeEqual(r, root.View());
}

namespace {

std::vector<Bytes> LeafLevel(const crypto::Hasher& hasher,
                             std::span<const types::DataHash> leaves) {
  std::vector<Bytes> level;
  level.reserve(leaves.size());
  for (const types::DataHash& l : leaves) level.push_back(HashLeaf(hasher, l.View()));
  return level;
}

std::vector<Bytes> Up(const crypto::Hasher& hasher, const std::vector<Bytes>& level) {
  std::vector<Bytes> next;
  next.reserve((level.size() + 1) / 2);
  for (size_t i = 0; i + 1 < level.size(); i += 2)
    next.push_back(HashNode(hasher, level[i], level[i + 1]));
  if (level.size() % 2 == 1) next.push_back(level.back());
  return next;
}

}  // namespace

Bytes CollectionRoot(const crypto::Hasher& hasher, std::span<const types::DataHash> leaves) {
  assert(!leaves.empty());
  std::vector<Bytes> level = LeafLevel(hasher, leaves);
  while (level.size() > 1) level = Up(hasher, level);
  return HashRoot(hasher, leaves.size(), level.empty() ? Bytes() : level[0]);
}

std::vector<Bytes> CollectionPath(const crypto::Hasher& hasher,
                                  std::span<const types::DataHash> leaves, size_t index) {
  assert(index < leaves.size());
  std::vector<Bytes> path;
  std::vector<Bytes> level = LeafLevel(hasher, leaves);
  while (level.size() > 1) {
    size_t sibling = index ^ 1;
    if (sibling < level.size()) path.push_back(level[sibling]);
    level = Up(hasher, level);
    index /= 2;
  }
  return path;
}

}  // namespace corvane::anchor
