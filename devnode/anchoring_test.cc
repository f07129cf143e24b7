#include "devnode/anchoring.h"

#include <gtest/gtest.h>

#include "anchor/collection_path.h"
#include "anchor/verify.h"
#include "anchor/wire.h"
#include "base/encoding.h"
#include "devnode/dev_keys.h"
#include "support/keys.h"

namespace corvane::devnode {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using test::KeyFromByte;

class AnchoringTest : public ::testing::Test {
 protected:
  AnchoringTest() {
    for (uint8_t b = 1; b <= 4; ++b) validators_.push_back(KeyFromByte(b));
    for (const auto& v : validators_) {
      ids_.push_back(KeyID(v));
      signers_.validators.push_back(&v);
    }
    signers_.checkpoint = &checkpoint_;
    signers_.master = &validators_[0];
  }

  EpochInput epoch(size_t records, uint64_t height = 1) {
    EpochInput in;
    in.height = height;
    in.period_start = TimePoint::FromUnixNano(1700000000000000000LL);
    in.period_end = TimePoint::FromUnixNano(1700000005123456789LL);
    for (size_t i = 0; i < records; ++i) {
      char id[65];
      std::snprintf(id, sizeof id, "%064zx", i + 1);
      in.records.push_back({"protect-attestation", id, 1700000001000000000LL + int64_t(i)});
    }
    return in;
  }

  std::vector<crypto::Ed25519Key> validators_;
  crypto::Ed25519Key checkpoint_ = KeyFromByte(9);
  std::vector<std::string> ids_;
  EpochSigners signers_;
};

// Tree shapes with unpaired nodes at various levels, and more than one tree per collection.
TEST_F(AnchoringTest, EveryAnchorVerifiesWithTheAgentsCheck) {
  for (size_t n : {1, 2, 3, 4, 5, 7, 1024, 1025, 2049}) {
    EpochInput in = epoch(n);
    auto out = BuildEpoch(in, signers_);
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_EQ(out->anchors.size(), n);
    for (size_t i = 0; i < n; ++i) {
      // Every record of small epochs; a sample of the large ones.
      if (n > 10 && i % 97 != 0 && i + 1 != n && i != 1023 && i != 1024) continue;
      auto a = anchor::AnchorFromJSON(out->anchors[i]);
      ASSERT_TRUE(a.ok()) << a.error().text();
      auto master = anchor::VerifyAnchor(&*a, "protect-attestation", Upper(in.records[i].id), ids_);
      ASSERT_TRUE(master.ok()) << n << "/" << i << ": " << master.error().text();
      EXPECT_EQ(master->hash, HexEncode(out->master_hash));
      EXPECT_EQ(anchor::VerifyCommit(&*a->anchor, ids_, 3).count, 4);
    }
  }
}

TEST_F(AnchoringTest, AnchorsFailForOtherRecordsAndOtherValidators) {
  EpochInput in = epoch(3);
  auto out = BuildEpoch(in, signers_);
  ASSERT_TRUE(out.ok());
  auto a = anchor::AnchorFromJSON(out->anchors[1]);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(anchor::VerifyAnchor(&*a, "protect-attestation", in.records[0].id, ids_).ok());
  EXPECT_FALSE(anchor::VerifyAnchor(&*a, "secure-reply", in.records[1].id, ids_).ok());
  std::vector<std::string> others = {KeyID(KeyFromByte(5)), KeyID(KeyFromByte(6)), ids_[0],
                                     ids_[1]};
  auto master = anchor::VerifyAnchor(&*a, "protect-attestation", in.records[1].id, others);
  ASSERT_FALSE(master.ok());
  EXPECT_EQ(master.error().text(), "2 of the validators signed this master hash, 3 are needed");
}

TEST_F(AnchoringTest, EpochsChainThroughThePreviousMasterHash) {
  auto first = BuildEpoch(epoch(2, 1), signers_);
  ASSERT_TRUE(first.ok());
  EpochInput in = epoch(1, 2);
  in.previous_hash = first->master_hash;
  auto second = BuildEpoch(in, signers_);
  ASSERT_TRUE(second.ok());
  auto a = anchor::AnchorFromJSON(second->anchors[0]);
  ASSERT_TRUE(a.ok());
  auto master = anchor::VerifyAnchor(&*a, "protect-attestation", in.records[0].id, ids_);
  ASSERT_TRUE(master.ok()) << master.error().text();
  EXPECT_EQ(master->previous_hash, HexEncode(first->master_hash));
  EXPECT_EQ(master->height, 2u);
}

// The node builds all paths of a tree in one pass; they agree with the anchor library's builder
// (one path at a time) and its check.
TEST_F(AnchoringTest, PathsMatchTheCollectionPathCheck) {
  const crypto::SHA512Hasher h;
  for (size_t total : {1, 2, 3, 4, 6, 9}) {
    std::vector<Bytes> leaves;
    std::vector<types::DataHash> typed;
    for (size_t i = 0; i < total; ++i) {
      leaves.push_back(crypto::SHA512(Bytes{uint8_t(i)}));
      typed.push_back(*types::DataHashFromBytes(leaves.back()));
    }
    std::vector<std::vector<Bytes>> paths;
    Bytes root = internal::MerkleRoot(leaves, &paths);
    EXPECT_EQ(root, anchor::CollectionRoot(h, typed)) << total;
    for (size_t i = 0; i < total; ++i) {
      EXPECT_EQ(paths[i], anchor::CollectionPath(h, typed, i)) << total << "/" << i;
      auto leaf = types::DataHashFromBytes(leaves[i]);
      auto r = types::DataHashFromBytes(root);
      EXPECT_TRUE(anchor::VerifyCollectionPath(h, int64_t(i), int64_t(total), paths[i], *leaf, *r))
          << total << "/" << i;
    }
  }
}

}  // namespace
}  // namespace corvane::devnode
