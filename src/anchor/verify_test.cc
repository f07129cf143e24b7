#include "anchor/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "anchor/builder.h"
#include "base/encoding.h"
#include "crypto/crypto.h"

namespace corvane::anchor {
namespace {

crypto::Ed25519Key K(const std::string& label) {
  return *crypto::Ed25519Key::FromSeed(crypto::SHA256(AsBytes("test key " + label)));
}

TimePoint T(std::string_view s) { return *ParseRFC3339(s); }

std::string ASCIIUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Flip(std::string hex) {  // changes the first hex digit
  hex[0] = hex[0] == '0' ? '1' : '0';
  return hex;
}

constexpr char kKind[] = "protect-attestation";
constexpr char kID[] = "5f3c9a0e1b2d4c6f";

class AnchorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& v : validators_) set_.push_back(KeyID(v.Public()));
    spec_.kind = kKind;
    spec_.record_id = kID;
    spec_.fingerprint_time = "0102030405";
    spec_.checkpoint_cert = "a0a1a2a3";
    spec_.epoch = 7;
    for (int i = 0; i < 3; ++i)
      spec_.other_leaves.push_back(*types::DataHashFromBytes(Bytes(64, 0x40 + i)));
    spec_.index = 1;
    spec_.network_time = T("2026-03-05T14:07:09.25Z");
    spec_.period_start = T("2026-03-05T14:00:00Z");
    spec_.period_end = T("2026-03-05T14:10:00+01:00");
    Result<Anchor> a = BuildAnchor(spec_, Signers(4));
    ASSERT_TRUE(a.ok()) << a.error().text();
    a_ = *a;
  }

  AnchorSigners Signers(size_t votes) {
    AnchorSigners s{&checkpoint_, &consensus_, &master_, {}};
    for (size_t i = 0; i < votes; ++i) s.validators.push_back(&validators_[i]);
    return s;
  }

  // Signs every record again after a change, so that a later check is the one that fails.
  void Resign(Anchor& a) {
    SignCollection(a.proof->collection, checkpoint_);
    SignConsensus(a.anchor->consensus[0], consensus_);
    SignMaster(*a.anchor->master_hash, master_);
    a.anchor->commit.clear();
    for (const auto& v : validators_) a.anchor->commit.push_back(Vote(*a.anchor->master_hash, v));
  }

  // Every check is made twice: on its own, and through the memo that all checks of the test
  // share, which must come to the same outcome whatever it saw before.
  Result<MasterHash> Check(const Anchor& a) {
    Result<MasterHash> alone = VerifyAnchor(&a, kKind, kID, set_);
    Result<MasterHash> memoised = VerifyAnchor(&a, kKind, kID, set_, &memo_);
    EXPECT_EQ(alone.ok(), memoised.ok());
    if (!alone.ok() && !memoised.ok()) {
      EXPECT_EQ(alone.error().text(), memoised.error().text());
    }
    return alone;
  }

  MasterHash& Master(Anchor& a) { return *a.anchor->master_hash; }
  CollectionFingerprint& Coll(Anchor& a) { return a.proof->collection; }
  ConsensusFingerprint& Cons(Anchor& a) { return a.anchor->consensus[0]; }

  crypto::Ed25519Key checkpoint_ = K("checkpoint"), consensus_ = K("consensus"),
                     master_ = K("master"), outsider_ = K("outsider");
  std::vector<crypto::Ed25519Key> validators_ = {K("v1"), K("v2"), K("v3"), K("v4")};
  std::vector<std::string> set_;
  AnchorSpec spec_;
  Anchor a_;
  crypto::VerifyMemo memo_;
};

TEST_F(AnchorTest, ValidAnchorVerifies) {
  Result<MasterHash> m = Check(a_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->hash, a_.anchor->master_hash->hash);
  EXPECT_EQ(m->height, 7u);
  // Through the wire form and back, times keeping their offsets.
  Result<Anchor> again = ParseAnchor(json::serialize(ToJSON(a_)));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(Check(*again).ok());
}

TEST_F(AnchorTest, AcceptedVariations) {
  struct Case {
    const char* what;
    std::function<void(Anchor&)> change;
    bool resign;
  } cases[] = {
      {"record id in upper case", [](Anchor& a) { a.record_id = "5F3C9A0E1B2D4C6F"; }, false},
      {"fingerprint hash in upper case",
       [](Anchor& a) { a.proof->fingerprint_hash = ASCIIUpper(a.proof->fingerprint_hash); }, false},
      {"anchor one epoch after the proof",
       [this](Anchor& a) {
         a.anchor->epoch = 8;
         Master(a).height = 8;
       },
       true},
      {"three votes", [](Anchor& a) { a.anchor->commit.pop_back(); }, false},
      {"leader and canonical are not consulted",
       [](Anchor& a) {
         a.anchor->leader = "someone";
         a.anchor->canonical = false;
       },
       false},
  };
  for (const Case& c : cases) {
    Anchor a = a_;
    c.change(a);
    if (c.resign) Resign(a);
    Result<MasterHash> m = Check(a);
    EXPECT_TRUE(m.ok()) << c.what << ": " << m.error().text();
  }
}

TEST_F(AnchorTest, FirstFailingCheck) {
  const std::string other(128, '7');
  struct Case {
    const char* what;
    std::function<void(Anchor&)> change;
    bool resign;       // sign everything again after the change
    std::string want;  // exact, or the beginning when it ends in ": "
  } cases[] = {
      {"no proof", [](Anchor& a) { a.proof.reset(); }, false, "an incomplete anchor"},
      {"no epoch data", [](Anchor& a) { a.anchor.reset(); }, false, "an incomplete anchor"},
      {"no fingerprint time", [](Anchor& a) { a.fingerprint_time = ""; }, false,
       "the anchor carries no fingerprint time"},
      {"fingerprint time not hex", [](Anchor& a) { a.fingerprint_time = "0g"; }, false,
       "the anchor carries no fingerprint time"},
      {"no certificate", [](Anchor& a) { a.checkpoint_cert = ""; }, false,
       "the anchor carries no checkpoint certificate"},
      {"another fingerprint time", [](Anchor& a) { a.fingerprint_time = "010203"; }, false,
       "the proof is for another fingerprint than this record's"},
      {"no consensus", [](Anchor& a) { a.anchor->consensus.clear(); }, false,
       "the anchor has no consensus fingerprint or no master hash for this epoch"},
      {"no master hash", [](Anchor& a) { a.anchor->master_hash.reset(); }, false,
       "the anchor has no consensus fingerprint or no master hash for this epoch"},
      {"root of 32 bytes", [](Anchor& a) { a.proof->root.resize(64); }, false,
       "collection root: invalid DataHash length: got 32, want 64"},
      {"path step not hex", [](Anchor& a) { a.proof->path[1] = "abc"; }, false,
       "path step 1: invalid hex: odd length"},
      {"path entry too many", [](Anchor& a) { a.proof->path.push_back(a.proof->path[0]); }, false,
       "the fingerprint is not at that position under the collection root"},
      {"another index", [](Anchor& a) { a.proof->index = 2; }, false,
       "the fingerprint is not at that position under the collection root"},
      {"collection without the root", [&](Anchor& a) { Coll(a).fingerprints = {other}; }, true,
       "the collection does not carry the root the path leads to"},
      {"collection checkpoint in upper case",
       [&](Anchor& a) { Coll(a).checkpoint_id = ASCIIUpper(Coll(a).checkpoint_id); }, false,
       "the collection names another checkpoint than the key it is signed with"},
      {"collection checkpoint of 31 bytes", [&](Anchor& a) { Coll(a).checkpoint_id.resize(62); },
       false, "collection checkpoint id: invalid NodeID length: got 31, want 32"},
      {"collection fingerprint of 1 byte", [&](Anchor& a) { Coll(a).fingerprints.push_back("00"); },
       false, "collection fingerprints: invalid DataHash length: got 1, want 64"},
      {"collection hash not hex", [&](Anchor& a) { Coll(a).collection_hash = "zz"; }, false,
       "collection hash: invalid hex for DataHash: "},
      {"collection without key", [&](Anchor& a) { Coll(a).pub_key = ""; }, false,
       "the collection carries no signer key"},
      {"collection signed by another key",
       [&](Anchor& a) { Coll(a).pub_key = HexEncode(outsider_.Public()); }, false,
       "the collection names another checkpoint than the key it is signed with"},
      {"collection signature not hex", [&](Anchor& a) { Coll(a).signature = "0"; }, false,
       "collection signature: invalid hex: odd length"},
      {"collection signature altered",
       [&](Anchor& a) { Coll(a).signature = Flip(Coll(a).signature); }, false,
       "the collection signature does not verify"},
      {"collection time read as +00:00",
       [&](Anchor& a) { Coll(a).network_time = T("2026-03-05T14:07:09.25+00:00"); }, false,
       "the collection signature does not verify"},
      {"no consensus carries the collection",
       [&](Anchor& a) { Cons(a).collection_hashes = {other}; }, true,
       "no consensus fingerprint in the anchor carries this collection"},
      {"first carrier is bad, a later one good",
       [&](Anchor& a) {
         ConsensusFingerprint bad = Cons(a);
         bad.signature = Flip(bad.signature);
         a.anchor->consensus.insert(a.anchor->consensus.begin(), bad);
       },
       false, "the consensus fingerprint signature does not verify"},
      {"master does not cover the consensus",
       [&](Anchor& a) { Master(a).consensus_hashes = {other}; }, true,
       "the master hash does not cover this consensus fingerprint"},
      {"consensus checkpoint in upper case",
       [&](Anchor& a) { Cons(a).checkpoint_id = ASCIIUpper(Cons(a).checkpoint_id); }, false,
       "the consensus fingerprint names another checkpoint than the key it is signed with"},
      {"consensus hash not hex",
       [&](Anchor& a) {
         Cons(a).consensus_hash = "zz";
         Master(a).consensus_hashes = {"zz"};
       },
       false, "consensus hash: invalid hex for DataHash: "},
      {"consensus time changed",
       [&](Anchor& a) { Cons(a).network_time = T("2026-03-05T14:07:10Z"); }, false,
       "the consensus fingerprint signature does not verify"},
      {"master hash not hex", [&](Anchor& a) { Master(a).hash = "zz"; }, false,
       "master hash: invalid hex for DataHash: "},
      {"previous hash empty", [&](Anchor& a) { Master(a).previous_hash = ""; }, false,
       "previous master hash: invalid DataHash length: got 0, want 64"},
      {"master lists a short hash", [&](Anchor& a) { Master(a).consensus_hashes.push_back("00"); },
       false, "consensus hashes: invalid DataHash length: got 1, want 64"},
      {"master signature not hex", [&](Anchor& a) { Master(a).signature = "xy"; }, false,
       "master hash signature: invalid hex character at byte 0"},
      {"previous hash changed", [&](Anchor& a) { Master(a).previous_hash = other; }, false,
       "the master hash is not the hash of the consensus hashes it lists"},
      {"period end read as Z", [&](Anchor& a) { Master(a).period_end = T("2026-03-05T13:10:00Z"); },
       false, "the master hash is not the hash of the consensus hashes it lists"},
      {"period start at minus one minute",
       [&](Anchor& a) { Master(a).period_start = T("2026-03-05T13:59:00-00:01"); }, false,
       "the time's zone offset cannot be encoded"},
      {"master without signer key", [&](Anchor& a) { Master(a).signer_pub_key = ""; }, false,
       "the master hash carries no signer key"},
      {"master signature altered",
       [&](Anchor& a) { Master(a).signature = Flip(Master(a).signature); }, false,
       "the master hash signature does not verify"},
      {"anchor two epochs after the proof",
       [&](Anchor& a) {
         a.anchor->epoch = 9;
         Master(a).height = 9;
       },
       true, "the proof is for epoch 7 and the anchor for 9"},
      {"anchor before the proof",
       [&](Anchor& a) {
         a.anchor->epoch = 6;
         Master(a).height = 6;
       },
       true, "the proof is for epoch 7 and the anchor for 6"},
      {"master at another height", [&](Anchor& a) { Master(a).height = 8; }, true,
       "the master hash is at height 8, not the epoch 7"},
      {"two votes", [&](Anchor& a) { a.anchor->commit.resize(2); }, false,
       "2 of the validators signed this master hash, 3 are needed"},
  };
  for (const Case& c : cases) {
    Anchor a = a_;
    c.change(a);
    if (c.resign) Resign(a);
    Result<MasterHash> m = Check(a);
    ASSERT_FALSE(m.ok()) << c.what;
    if (c.want.ends_with(": "))
      EXPECT_TRUE(m.error().text().starts_with(c.want)) << c.what << ": " << m.error().text();
    else
      EXPECT_EQ(m.error().text(), c.want) << c.what;
  }
}

TEST_F(AnchorTest, RecordIdentity) {
  Result<MasterHash> m = VerifyAnchor(&a_, "secure-reply", "AbC", set_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(),
            "the anchor is for protect-attestation/5f3c9a0e1b2d4c6f, not secure-reply/abc");
  Anchor upper = a_;
  upper.record_id = "5F3C9A0E1B2D4C6F";
  m = VerifyAnchor(&upper, kKind, "other", set_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(
      m.error().text(),
      "the anchor is for protect-attestation/5f3c9a0e1b2d4c6f, not protect-attestation/other");
  EXPECT_EQ(VerifyAnchor(nullptr, kKind, kID, set_).error().text(), "an incomplete anchor");
}

TEST_F(AnchorTest, PartsOnTheirOwn) {
  EXPECT_EQ(VerifyCollectionProof(nullptr).error().text(), "no proof");
  PoHProof p = *a_.proof;
  p.fingerprint_hash = "zz";
  EXPECT_TRUE(VerifyCollectionProof(&p).error().text().starts_with(
      "fingerprint hash: invalid hex for DataHash: "));
  EXPECT_TRUE(VerifyCollectionProof(&*a_.proof).ok());
  EXPECT_EQ(VerifyInclusion(nullptr, &*a_.anchor).error().text(),
            "a proof needs both halves: the collection and the anchor");
  EXPECT_EQ(VerifyInclusion(&*a_.proof, nullptr).error().text(),
            "a proof needs both halves: the collection and the anchor");
  // Inclusion does not look at the votes; settling does.
  PoHAnchor unvoted = *a_.anchor;
  unvoted.commit.clear();
  EXPECT_TRUE(VerifyInclusion(&*a_.proof, &unvoted).ok());
  Result<MasterHash> settled = VerifySettled(&*a_.proof, &unvoted, set_);
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error().text(), "0 of the validators signed this master hash, 3 are needed");
}

TEST_F(AnchorTest, VoteCounting) {
  const MasterHash& m = *a_.anchor->master_hash;
  auto vote = [&](int i) { return Vote(m, validators_[i]); };
  CommitVote bad_sig = vote(0);
  bad_sig.signature = Flip(bad_sig.signature);
  CommitVote not_hex = vote(1);
  not_hex.signature = "q";
  CommitVote misnamed = vote(2);
  misnamed.validator = KeyID(validators_[3].Public());
  CommitVote upper = vote(1);
  upper.validator = ASCIIUpper(upper.validator);
  CommitVote no_key = vote(2);
  no_key.pub_key = "";
  CommitVote bad_key = vote(2);
  bad_key.pub_key = "zz";
  struct Case {
    const char* what;
    std::vector<CommitVote> votes;
    int count;
  } cases[] = {
      {"all four", {vote(0), vote(1), vote(2), vote(3)}, 4},
      {"three", {vote(0), vote(1), vote(3)}, 3},
      {"two", {vote(0), vote(1)}, 2},
      {"one validator three times", {vote(2), vote(2), vote(2), vote(0)}, 2},
      {"a validator outside the set", {vote(0), vote(1), Vote(m, outsider_)}, 2},
      {"first vote bad, a later one good", {bad_sig, vote(0), vote(1), vote(2)}, 2},
      {"signature not hex, then good", {not_hex, vote(1), vote(0)}, 1},
      {"identifier of another key", {misnamed, vote(0), vote(1)}, 2},
      {"identifier in upper case", {upper, vote(0), vote(3)}, 3},
      {"no key and a bad key are skipped", {no_key, bad_key, vote(2), vote(0), vote(1)}, 3},
      {"no votes", {}, 0},
  };
  // One memo across every case: what it remembers of one case must not change another's count.
  crypto::VerifyMemo memo;
  for (const Case& c : cases) {
    PoHAnchor a = *a_.anchor;
    a.commit = c.votes;
    CommitCount got = VerifyCommit(&a, set_, 3);
    EXPECT_EQ(got.count, c.count) << c.what;
    EXPECT_EQ(VerifyCommit(&a, set_, 3, &memo).count, c.count) << c.what;
    if (c.count >= 3) {
      EXPECT_TRUE(got.ok()) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status.error().text(), std::to_string(c.count) +
                                               " of the validators signed this master hash, 3 "
                                               "are needed")
          << c.what;
    }
  }
  // The set is compared without regard to case; a vote for another height does not count.
  std::vector<std::string> upper_set;
  for (const std::string& v : set_) upper_set.push_back(ASCIIUpper(v));
  EXPECT_EQ(VerifyCommit(&*a_.anchor, upper_set, 3).count, 4);
  PoHAnchor moved = *a_.anchor;
  moved.master_hash->height = 8;
  EXPECT_EQ(VerifyCommit(&moved, set_, 3).count, 0);
  EXPECT_EQ(VerifyCommit(&moved, set_, 3, &memo).count, 0);

  CommitCount none = VerifyCommit(nullptr, set_, 3);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.status.error().text(), "the anchor has no master hash");
  PoHAnchor bad_hash = *a_.anchor;
  bad_hash.master_hash->hash = "12";
  EXPECT_EQ(VerifyCommit(&bad_hash, set_, 3).status.error().text(),
            "master hash: invalid DataHash length: got 1, want 64");
}

TEST(Anchor, VotesNeeded) {
  EXPECT_EQ(VotesNeeded(4), 3);
  EXPECT_EQ(VotesNeeded(3), 3);
  EXPECT_EQ(VotesNeeded(6), 5);
  EXPECT_EQ(VotesNeeded(7), 5);
  EXPECT_EQ(VotesNeeded(1), 1);
}

TEST(Anchor, DataHashAndFingerprintHash) {
  Bytes in = ToBytes("kelvora-anchor:v1");
  in.push_back(0);
  for (char c : std::string("secure-reply")) in.push_back(c);
  in.push_back(0);
  for (char c : std::string("abc")) in.push_back(c);
  EXPECT_EQ(AnchorDataHash("secure-reply", "ABC").Hex(), HexEncode(crypto::SHA512(in)));
  EXPECT_EQ(AnchorDataHash("secure-reply", "abc"), AnchorDataHash("secure-reply", "ABC"));
  EXPECT_NE(AnchorDataHash("Secure-reply", "abc"), AnchorDataHash("secure-reply", "abc"));

  Anchor a;
  a.kind = "secure-reply";
  a.record_id = "ABC";
  a.fingerprint_time = "0102";
  a.checkpoint_cert = "FFee";
  Bytes fp_in = crypto::SHA512(in);
  for (uint8_t b : {0x01, 0x02, 0xff, 0xee}) fp_in.push_back(b);
  EXPECT_EQ(a.FingerprintHash()->Hex(), HexEncode(crypto::SHA512(fp_in)));
}

TEST(Anchor, CommitMessageAndMasterHashLayouts) {
  auto fill = [](uint8_t b) { return *types::DataHashFromBytes(Bytes(64, b)); };
  EXPECT_EQ(
      HexEncode(CommitMessage(0x0102030405060708, fill(0xab))),
      HexEncode(AsBytes("kelvora:mh-attest:v1")) + "0102030405060708" + HexEncode(Bytes(64, 0xab)));

  types::MasterHash m;
  m.consensus_hashes = {fill(1), fill(2)};
  m.timeperiod_start = T("1970-01-01T00:00:00Z");
  m.timeperiod_end = T("1970-01-01T00:00:00+00:00");
  m.previous_hash = fill(3);
  m.height = 5;  // not part of the hash
  std::string input = HexEncode(Bytes(64, 1)) + HexEncode(Bytes(64, 2)) +
                      "010000000e7791f70000000000ffff" + "010000000e7791f700000000000000" +
                      HexEncode(Bytes(64, 3));
  // SHA-512 of those bytes, worked out apart from this code (Python's hashlib).
  const std::string want =
      "e08585ca59d588210ac9c565f05715f81622c648b4a826016dbfbd64fa753211"
      "a56e545833c35fa2a7de74656b61ce39364e3716d50cac732dd3f4ca9d433931";
  EXPECT_EQ(HexEncode(crypto::SHA512(*HexDecode(input))), want);
  EXPECT_EQ(ComputeMasterHash(m)->Hex(), want);
  m.hash = *types::DataHashFromHex(want);
  const crypto::SHA512Hasher hasher;
  EXPECT_TRUE(internal::RecomputeMasterHash(hasher, m).ok());
  m.hash = fill(9);
  EXPECT_EQ(internal::RecomputeMasterHash(hasher, m).error().text(),
            "the master hash is not the hash of the consensus hashes it lists");
}

TEST(Anchor, SettledBy) {
  MasterHash m;
  m.period_start = T("2026-03-05T10:00:00Z");
  m.period_end = T("2026-03-05T11:10:00.5+01:00");  // 10:10:00.5Z
  EXPECT_EQ(FormatRFC3339(SettledBy(m)), "2026-03-05T11:20:01+01:00");
  m.period_start = T("2026-03-05T10:00:00.75Z");
  m.period_end = T("2026-03-05T10:00:01Z");
  EXPECT_EQ(FormatRFC3339(SettledBy(m)), "2026-03-05T10:00:01.25Z");
}

}  // namespace
}  // namespace corvane::anchor
