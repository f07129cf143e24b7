#include "anchor/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::anchor {
namespace {

// An anchor as the node service writes it, member names spelled out by hand.
constexpr char kWire[] = R"({
  "kind": "protect-attestation", "record_id": "ab12", "fingerprint_time": "01",
  "checkpoint_cert": "02",
  "proof": {"epoch": 18446744073709551615, "fingerprint_hash": "f1", "index": 2, "total": 3,
            "root": "r1", "path": ["p1", "p2"],
            "collection": {"checkpoint_id": "c1", "fingerprints": ["r1", "x"],
                           "collection_hash": "ch", "network_time": "2026-03-05T14:07:09.5+00:00",
                           "signature": "s1", "pubkey": "k1"}},
  "anchor": {"epoch": 7, "canonical": true, "leader": "node-3",
             "consensus": [{"checkpoint_id": "c2", "collection_hashes": ["ch"],
                            "consensus_hash": "h2", "network_time": "2026-03-05T14:07:10Z",
                            "signature": "s2", "pubkey": "k2"}],
             "master_hash": {"height": 7, "hash": "mh", "previous_hash": "ph",
                             "period_start": "2026-03-05T14:00:00Z",
                             "period_end": "2026-03-05T14:10:00-05:30",
                             "consensus_hashes": ["h2"], "signature": "s3",
                             "signer_pubkey": "k3"},
             "commit": [{"validator": "v1", "pubkey": "k4", "signature": "s4"}]},
  "unknown": {"ignored": [1, 2]}
})";

TEST(Wire, DecodesEveryMember) {
  Result<Anchor> r = ParseAnchor(kWire);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Anchor& a = *r;
  EXPECT_EQ(a.kind, "protect-attestation");
  EXPECT_EQ(a.record_id, "ab12");
  EXPECT_EQ(a.fingerprint_time, "01");
  EXPECT_EQ(a.checkpoint_cert, "02");
  ASSERT_TRUE(a.proof && a.anchor);
  const PoHProof& p = *a.proof;
  EXPECT_EQ(p.epoch, 18446744073709551615u);
  EXPECT_EQ(p.fingerprint_hash, "f1");
  EXPECT_EQ(p.index, 2);
  EXPECT_EQ(p.total, 3);
  EXPECT_EQ(p.root, "r1");
  EXPECT_EQ(p.path, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(p.collection.checkpoint_id, "c1");
  EXPECT_EQ(p.collection.fingerprints, (std::vector<std::string>{"r1", "x"}));
  EXPECT_EQ(p.collection.collection_hash, "ch");
  EXPECT_FALSE(p.collection.network_time.utc);  // +00:00 is an offset, not UTC
  EXPECT_EQ(p.collection.network_time.offset_seconds, 0);
  EXPECT_EQ(p.collection.network_time.nanos, 500000000);
  EXPECT_EQ(p.collection.signature, "s1");
  EXPECT_EQ(p.collection.pub_key, "k1");
  const PoHAnchor& e = *a.anchor;
  EXPECT_EQ(e.epoch, 7u);
  EXPECT_TRUE(e.canonical);
  EXPECT_EQ(e.leader, "node-3");
  ASSERT_EQ(e.consensus.size(), 1u);
  EXPECT_EQ(e.consensus[0].checkpoint_id, "c2");
  EXPECT_EQ(e.consensus[0].collection_hashes, std::vector<std::string>{"ch"});
  EXPECT_EQ(e.consensus[0].consensus_hash, "h2");
  EXPECT_TRUE(e.consensus[0].network_time.utc);
  EXPECT_EQ(e.consensus[0].signature, "s2");
  EXPECT_EQ(e.consensus[0].pub_key, "k2");
  ASSERT_TRUE(e.master_hash);
  const MasterHash& m = *e.master_hash;
  EXPECT_EQ(m.height, 7u);
  EXPECT_EQ(m.hash, "mh");
  EXPECT_EQ(m.previous_hash, "ph");
  EXPECT_EQ(FormatRFC3339(m.period_start), "2026-03-05T14:00:00Z");
  EXPECT_EQ(FormatRFC3339(m.period_end), "2026-03-05T14:10:00-05:30");
  EXPECT_EQ(m.consensus_hashes, std::vector<std::string>{"h2"});
  EXPECT_EQ(m.signature, "s3");
  EXPECT_EQ(m.signer_pub_key, "k3");
  ASSERT_EQ(e.commit.size(), 1u);
  EXPECT_EQ(e.commit[0].validator, "v1");
  EXPECT_EQ(e.commit[0].pub_key, "k4");
  EXPECT_EQ(e.commit[0].signature, "s4");

  // Written back and read again: the same anchor, offsets as written.
  std::string text = json::serialize(ToJSON(a));
  Result<Anchor> back = ParseAnchor(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::serialize(ToJSON(*back)), text);
  EXPECT_NE(text.find("\"network_time\":\"2026-03-05T14:07:09.5+00:00\""), std::string::npos);
}

TEST(Wire, MissingAndEmptyMembers) {
  Result<Anchor> r = ParseAnchor(R"({"kind": "k", "proof": null, "anchor": {"epoch": 3}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->proof);
  ASSERT_TRUE(r->anchor);
  EXPECT_FALSE(r->anchor->master_hash);
  EXPECT_TRUE(r->anchor->consensus.empty());
  // Empty optional members are left out when written.
  std::string text = json::serialize(ToJSON(*r));
  EXPECT_EQ(text, R"({"kind":"k","record_id":"","fingerprint_time":"","checkpoint_cert":"",)"
                  R"("anchor":{"epoch":3,"canonical":false}})");
}

TEST(Wire, Refusals) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"[]", "anchor json: the anchor must be an object"},
      {"{\"kind\": 1}", "anchor json: kind must be a string"},
      {"{\"proof\": {\"index\": \"2\"}}", "anchor json: proof.index must be a whole number"},
      {"{\"proof\": {\"index\": 1.5}}", "anchor json: proof.index must be a whole number"},
      {"{\"proof\": {\"epoch\": -1}}", "anchor json: proof.epoch must be a whole number from 0"},
      {"{\"proof\": {\"path\": [\"a\", 2]}}", "anchor json: proof.path must be a list of strings"},
      {"{\"anchor\": {\"canonical\": 1}}", "anchor json: anchor.canonical must be true or false"},
      {"{\"anchor\": {\"consensus\": [{}, 3]}}",
       "anchor json: anchor.consensus[1] must be an object"},
      {"{\"anchor\": {\"master_hash\": []}}", "anchor json: anchor.master_hash must be an object"},
      {"{\"anchor\": {\"commit\": [{\"pubkey\": false}]}}",
       "anchor json: anchor.commit[0].pubkey must be a string"},
      {"{\"kind\": \"a\", \"kind\": \"b\"}", "anchor json: invalid JSON: duplicate key \"kind\""},
  };
  for (const Case& c : cases) {
    Result<Anchor> r = ParseAnchor(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().text(), c.want) << c.json;
  }
  Result<Anchor> t = ParseAnchor(R"({"proof": {"collection": {"network_time": "yesterday"}}})");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().text().starts_with("anchor json: proof.collection.network_time: "))
      << t.error().text();
}

}  // namespace
}  // namespace corvane::anchor
