// An anchor built outside this code: testdata/make_external_anchor.py writes it from the wire
// and byte formats alone, with its own Ed25519 and Merkle code (see that script for what it
// covers). It must verify; each change of it must fail at the check that guards that part, with
// that check's text. The seed corpus's "valid.json" must verify as its name says.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "anchor/verify.h"
#include "anchor/wire.h"
#include "base/json.h"

namespace corvane::anchor {
namespace {

json::value ReadJSON(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = ParseJSON(ss.str());
  EXPECT_TRUE(v.ok()) << path;
  return v.ok() ? *v : json::value(nullptr);
}

json::object& At(json::value& v, std::initializer_list<const char*> path) {
  json::value* p = &v;
  for (const char* k : path) p = &p->as_object()[k];
  return p->as_object();
}

// The last hex digit changed: still hex, no longer the value.
void Flip(json::value& hex) {
  std::string s(hex.as_string());
  s.back() = s.back() == '0' ? '1' : '0';
  hex = s;
}

class ExternalAnchor : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = ReadJSON(CORVANE_SOURCE_DIR "/src/anchor/testdata/external_anchor.json");
    ASSERT_TRUE(fixture_.is_object());
    for (const auto& v : fixture_.as_object().at("validators").as_array())
      validators_.emplace_back(v.as_string());
    wire_ = fixture_.as_object().at("anchor");
    id_ = std::string(wire_.as_object().at("record_id").as_string());
  }

  Result<MasterHash> verify(const json::value& wire, std::string_view kind, std::string_view id,
                            const std::vector<std::string>& validators) {
    auto a = AnchorFromJSON(wire);
    if (!a.ok()) return a.error();
    return VerifyAnchor(&*a, kind, id, validators);
  }

  json::value fixture_, wire_;
  std::vector<std::string> validators_;
  std::string id_;
};

TEST_F(ExternalAnchor, Verifies) {
  auto a = AnchorFromJSON(wire_);
  ASSERT_TRUE(a.ok()) << a.error().text();
  // Nothing is lost or reordered by reading and writing it again.
  EXPECT_EQ(corvane::ToJSON(ToJSON(*a)), corvane::ToJSON(wire_));

  auto m = VerifyAnchor(&*a, "protect-attestation", id_, validators_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->height, 42u);
  EXPECT_EQ(m->hash, wire_.as_object()
                         .at("anchor")
                         .as_object()
                         .at("master_hash")
                         .as_object()
                         .at("hash")
                         .as_string());
  // Three of the four validators count: not the stranger, not validator 2 (whose first vote is
  // bad), and validator 0 once.
  const CommitCount votes = VerifyCommit(&*a->anchor, validators_, 3);
  EXPECT_TRUE(votes.ok());
  EXPECT_EQ(votes.count, fixture_.as_object().at("signers").as_int64());
  EXPECT_EQ(FormatRFC3339(SettledBy(*m)), fixture_.as_object().at("settled_by").as_string());

  // The record identifier is compared without regard to case.
  std::string upper = id_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyAnchor(&*a, "protect-attestation", upper, validators_).ok());
}

TEST_F(ExternalAnchor, EachChangeFailsAtItsCheck) {
  const std::string kind = "protect-attestation";
  const std::string other_id(64, 'b');
  auto master = [](json::value& w) -> json::object& { return At(w, {"anchor", "master_hash"}); };
  auto commit = [](json::value& w) -> json::array& {
    return At(w, {"anchor"})["commit"].as_array();
  };
  struct Case {
    Case(const char* n, std::function<void(json::value&)> c, std::string w,
         std::string k = "protect-attestation", std::string i = "",
         std::vector<std::string> v = {})
        : name(n), change(std::move(c)), want(std::move(w)), kind(std::move(k)),
          id(std::move(i)), validators(std::move(v)) {}
    const char* name;
    std::function<void(json::value&)> change;
    std::string want;  // empty: still verifies
    std::string kind;
    std::string id;                       // empty: the record's own
    std::vector<std::string> validators;  // empty: the four
  };
  const std::vector<Case> cases = {
      {"another record asked for", [](json::value&) {},
       "the anchor is for protect-attestation/" + id_ + ", not protect-attestation/" + other_id,
       kind, other_id},
      {"another kind asked for", [](json::value&) {},
       "the anchor is for protect-attestation/" + id_ + ", not secure-reply/" + id_,
       "secure-reply"},
      {"no epoch data", [](json::value& w) { w.as_object().erase("anchor"); },
       "an incomplete anchor"},
      {"fingerprint time", [](json::value& w) { Flip(w.as_object()["fingerprint_time"]); },
       "the proof is for another fingerprint than this record's"},
      {"no checkpoint certificate", [](json::value& w) { w.as_object()["checkpoint_cert"] = ""; },
       "the anchor carries no checkpoint certificate"},
      {"a path step", [](json::value& w) { Flip(At(w, {"proof"})["path"].as_array()[0]); },
       "the fingerprint is not at that position under the collection root"},
      {"another position", [](json::value& w) { At(w, {"proof"})["index"] = 4; },
       "the fingerprint is not at that position under the collection root"},
      {"a path step too many",
       [](json::value& w) {
         auto& path = At(w, {"proof"})["path"].as_array();
         path.push_back(path.back());
       },
       "the fingerprint is not at that position under the collection root"},
      {"root not in the collection",
       [](json::value& w) {
         At(w, {"proof", "collection"})["fingerprints"].as_array().pop_back();
       },
       "the collection does not carry the root the path leads to"},
      {"collection time: the same instant in UTC",
       [](json::value& w) {
         At(w, {"proof", "collection"})["network_time"] = "2026-03-05T14:07:09.25Z";
       },
       "the collection signature does not verify"},
      {"collection checkpoint in upper case",
       [](json::value& w) {
         json::value& id = At(w, {"proof", "collection"})["checkpoint_id"];
         std::string s(id.as_string());
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         id = s;
       },
       "the collection names another checkpoint than the key it is signed with"},
      {"collection signature",
       [](json::value& w) {
         Flip(At(w, {"proof", "collection"})["signature"]);
       },
       "the collection signature does not verify"},
      {"consensus fingerprints in the other order",
       [](json::value& w) {
         auto& c = At(w, {"anchor"})["consensus"].as_array();
         std::swap(c[0], c[1]);
       },
       ""},
      {"consensus signature",
       [](json::value& w) {
         Flip(At(w, {"anchor"})["consensus"].as_array()[1].as_object()["signature"]);
       },
       "the consensus fingerprint signature does not verify"},
      {"consensus not covered",
       [&](json::value& w) { master(w)["consensus_hashes"].as_array().pop_back(); },
       "the master hash does not cover this consensus fingerprint"},
      {"previous master hash", [&](json::value& w) { Flip(master(w)["previous_hash"]); },
       "the master hash is not the hash of the consensus hashes it lists"},
      {"period end: the same instant in UTC",
       [&](json::value& w) { master(w)["period_end"] = "2026-03-05T14:10:00Z"; },
       "the master hash is not the hash of the consensus hashes it lists"},
      {"master height", [&](json::value& w) { master(w)["height"] = 41; },
       "the master hash signature does not verify"},
      {"master signature", [&](json::value& w) { Flip(master(w)["signature"]); },
       "the master hash signature does not verify"},
      {"anchor two epochs after the proof", [](json::value& w) { At(w, {"anchor"})["epoch"] = 43; },
       "the proof is for epoch 41 and the anchor for 43"},
      {"proof in the anchor's own epoch", [](json::value& w) { At(w, {"proof"})["epoch"] = 42; },
       ""},
      {"proof after the anchor", [](json::value& w) { At(w, {"proof"})["epoch"] = 43; },
       "the proof is for epoch 43 and the anchor for 42"},
      {"validator 0's votes gone",
       [&](json::value& w) {
         auto& c = commit(w);
         const json::value v0 = c[1];
         c.erase(std::remove(c.begin(), c.end(), v0), c.end());
       },
       "2 of the validators signed this master hash, 3 are needed"},
      {"validator 2's bad first vote gone: four sign",
       [&](json::value& w) { commit(w).erase(commit(w).begin() + 2); }, ""},
      {"validator 3 not in the set",
       [](json::value&) {},
       "2 of the validators signed this master hash, 3 are needed",
       kind,
       "",
       {validators_[0], validators_[1], validators_[2]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value w = wire_;
    c.change(w);
    auto m = verify(w, c.kind, c.id.empty() ? id_ : c.id,
                    c.validators.empty() ? validators_ : c.validators);
    if (c.want.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().text();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().text(), c.want);
    }
  }
}

// The seed corpus's valid anchor is valid for the fuzz target's validator set: the keys whose
// seeds are SHA-256 of "anchor fuzz v1" to "v4", their identifiers worked out apart from this
// code (with the script's Ed25519).
TEST(SeedCorpus, ValidAnchorVerifies) {
  const std::vector<std::string> validators = {
      "a87be38d874ac8ea104f0064de5158ca080928252e7a4fd9ec5b0e0a59a2158c",
      "9600c3a018695db57c0c782c9429e6f85fdba52098475aadb1a2a068d1ab49f5",
      "ead7ab6f66757595bae7d25bf4e34c9debe00cd11380342eb333dadea8002694",
      "4d9613c84ff9d693c398e1ff84903b77d7f93ead9ae8e5ac78775cfbce97cb01",
  };
  json::value v = ReadJSON(CORVANE_SOURCE_DIR "/fuzz/corpus/anchor/valid.json");
  auto a = AnchorFromJSON(v);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto m = VerifyAnchor(&*a, "protect-attestation", a->record_id, validators);
  EXPECT_TRUE(m.ok()) << m.error().text();
  ASSERT_TRUE(a->anchor.has_value());
  EXPECT_EQ(VerifyCommit(&*a->anchor, validators, 3).count, 4);
}

}  // namespace
}  // namespace corvane::anchor
