#include "anchor/collection_path.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "crypto/crypto.h"

namespace corvane::anchor {
namespace {

const crypto::SHA512Hasher kH;

Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The tree written out by hand, independently of the code under test.
Bytes Leaf(const types::DataHash& l) { return crypto::SHA512(Cat({Bytes{0x00}, l.View()})); }
Bytes Node(ByteView a, ByteView b) { return crypto::SHA512(Cat({Bytes{0x01}, a, b})); }
types::DataHash Root(uint8_t total, ByteView top) {
  Bytes in =
      Cat({AsBytes("kelvora-poh-collection-root:v1"), Bytes{0, 0, 0, 0, 0, 0, 0, total}, top});
  return *types::DataHashFromBytes(crypto::SHA512(in));
}

std::vector<types::DataHash> Leaves(int n) {
  std::vector<types::DataHash> out;
  for (int i = 0; i < n; ++i) out.push_back(*types::DataHashFromBytes(Bytes(64, 0x10 + i)));
  return out;
}

TEST(CollectionPath, HandBuiltTrees) {
  auto l = Leaves(4);
  // One leaf: no path, the root is the tagged hash of the leaf node.
  types::DataHash r1 = Root(1, Leaf(l[0]));
  EXPECT_TRUE(VerifyCollectionPath(kH, 0, 1, {}, l[0], r1));
  std::vector<Bytes> one = {Leaf(l[1])};
  EXPECT_FALSE(VerifyCollectionPath(kH, 0, 1, one, l[0], r1));

  // Three leaves, index 2: carried up unpaired, then the right child of the level-two node.
  Bytes n01 = Node(Leaf(l[0]), Leaf(l[1]));
  types::DataHash r3 = Root(3, Node(n01, Leaf(l[2])));
  std::vector<Bytes> p2 = {n01};
  EXPECT_TRUE(VerifyCollectionPath(kH, 2, 3, p2, l[2], r3));
  std::vector<Bytes> p0 = {Leaf(l[1]), Leaf(l[2])};
  EXPECT_TRUE(VerifyCollectionPath(kH, 0, 3, p0, l[0], r3));
  std::vector<Bytes> p1 = {Leaf(l[0]), Leaf(l[2])};
  EXPECT_TRUE(VerifyCollectionPath(kH, 1, 3, p1, l[1], r3));

  // Four leaves, index 3: two entries, each on the left.
  Bytes n23 = Node(Leaf(l[2]), Leaf(l[3]));
  types::DataHash r4 = Root(4, Node(n01, n23));
  std::vector<Bytes> p3 = {Leaf(l[2]), n01};
  EXPECT_TRUE(VerifyCollectionPath(kH, 3, 4, p3, l[3], r4));
  // The total is part of the root: the same top under another count does not verify.
  EXPECT_FALSE(VerifyCollectionPath(kH, 3, 4, p3, l[3], Root(5, Node(n01, n23))));

  // The builder agrees with the hand-built trees.
  EXPECT_EQ(CollectionRoot(kH, std::span(l).first(1)), Bytes(r1.View().begin(), r1.View().end()));
  EXPECT_EQ(CollectionRoot(kH, std::span(l).first(3)), Bytes(r3.View().begin(), r3.View().end()));
  EXPECT_EQ(CollectionRoot(kH, l), Bytes(r4.View().begin(), r4.View().end()));
  EXPECT_EQ(CollectionPath(kH, std::span(l).first(3), 2), p2);
  EXPECT_EQ(CollectionPath(kH, l, 3), p3);
}

TEST(CollectionPath, EveryPositionOfSmallTrees) {
  for (int n = 1; n <= 9; ++n) {
    auto l = Leaves(n);
    types::DataHash root = *types::DataHashFromBytes(CollectionRoot(kH, l));
    for (int i = 0; i < n; ++i) {
      std::vector<Bytes> path = CollectionPath(kH, l, i);
      EXPECT_TRUE(VerifyCollectionPath(kH, i, n, path, l[i], root)) << n << "/" << i;
      if (n == 1) continue;
      // Another leaf, or this leaf at another position, does not verify.
      EXPECT_FALSE(VerifyCollectionPath(kH, i, n, path, l[(i + 1) % n], root)) << n << "/" << i;
      EXPECT_FALSE(VerifyCollectionPath(kH, (i + 1) % n, n, path, l[i], root)) << n << "/" << i;
    }
  }
}

TEST(CollectionPath, Refusals) {
  auto l = Leaves(4);
  types::DataHash root = *types::DataHashFromBytes(CollectionRoot(kH, l));
  std::vector<Bytes> path = CollectionPath(kH, l, 3);
  std::vector<Bytes> longer = path;
  longer.push_back(path[0]);
  std::vector<Bytes> shorter = {path[0]};
  std::vector<Bytes> bad_len = path;
  bad_len[1].pop_back();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    int64_t index, total;
    const std::vector<Bytes>& path;
  } cases[] = {
      {"one entry too many", 3, 4, longer}, {"path exhausted", 3, 4, shorter},
      {"entry of 63 bytes", 3, 4, bad_len}, {"zero leaves", 0, 0, path},
      {"negative total", 0, -4, path},      {"negative index", -1, 4, path},
      {"index at total", 4, 4, path},       {"wrong total", 3, 5, path},
      // Halving the largest count must not overflow on the way up.
      {"largest total", 0, kMax, path},     {"last of the largest total", kMax - 1, kMax, path},
  };
  ASSERT_TRUE(VerifyCollectionPath(kH, 3, 4, path, l[3], root));
  for (const Case& c : cases)
    EXPECT_FALSE(VerifyCollectionPath(kH, c.index, c.total, c.path, l[3], root)) << c.what;
}

}  // namespace
}  // namespace corvane::anchor
