// VerifyAnchor of a typical anchor: a collection tree of 64 fingerprints, one consensus
// fingerprint, the master hash and four validator votes (seven Ed25519 verifications in all).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "anchor/builder.h"
#include "anchor/verify.h"
#include "anchor/wire.h"
#include "crypto/crypto.h"

namespace {

using namespace corvane;

crypto::Ed25519Key Key(const char* name) {
  return *crypto::Ed25519Key::FromSeed(crypto::SHA256(AsBytes(std::string("bench ") + name)));
}

struct Fixture {
  crypto::Ed25519Key checkpoint = Key("checkpoint"), consensus = Key("consensus"),
                     master = Key("master");
  std::vector<crypto::Ed25519Key> validators = {Key("v1"), Key("v2"), Key("v3"), Key("v4")};
  std::vector<std::string> set;
  anchor::Anchor a;
  std::string json_text;

  Fixture() {
    anchor::AnchorSpec s;
    s.kind = "protect-attestation";
    s.record_id = "9b1f0c2d3e4a5b6c";
    s.fingerprint_time = "00112233445566778899";
    s.checkpoint_cert = "a0a1a2a3a4a5a6a7";
    s.epoch = 1234;
    for (int i = 0; i < 63; ++i)
      s.other_leaves.push_back(*types::DataHashFromBytes(crypto::SHA512(Bytes(1, i))));
    s.index = 37;
    s.network_time = *ParseRFC3339("2026-03-05T14:07:09.123456789Z");
    s.period_start = *ParseRFC3339("2026-03-05T14:00:00Z");
    s.period_end = *ParseRFC3339("2026-03-05T14:10:00Z");
    a = *anchor::BuildAnchor(s, {&checkpoint,
                                 &consensus,
                                 &master,
                                 {&validators[0], &validators[1], &validators[2], &validators[3]}});
    for (const auto& v : validators) set.push_back(anchor::KeyID(v.Public()));
    json_text = json::serialize(anchor::ToJSON(a));
  }
};

Fixture& SharedFixture() {
  static Fixture f;
  return f;
}

void BMVerifyAnchor(benchmark::State& state) {
  Fixture& f = SharedFixture();
  for (auto _ : state) {
    auto m = anchor::VerifyAnchor(&f.a, f.a.kind, f.a.record_id, f.set);
    if (!m.ok()) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BMVerifyAnchor)->Unit(benchmark::kMicrosecond);

// What a check does with an anchor: VerifyAnchor, then VerifyCommit once more for the count of
// votes. Arg 0 is the reference (each call verifies the votes itself), arg 1 shares one memo
// between the two calls, as the check does.
void BMAnchorThenCount(benchmark::State& state) {
  Fixture& f = SharedFixture();
  const bool memo = state.range(0) == 1;
  for (auto _ : state) {
    crypto::VerifyMemo verified;
    crypto::VerifyMemo* m = memo ? &verified : nullptr;
    auto settled = anchor::VerifyAnchor(&f.a, f.a.kind, f.a.record_id, f.set, m);
    auto votes = anchor::VerifyCommit(&*f.a.anchor, f.set, anchor::VotesNeeded(f.set.size()), m);
    if (!settled.ok() || votes.count != 4) state.SkipWithError("the anchor did not verify");
    benchmark::DoNotOptimize(votes);
  }
}
BENCHMARK(BMAnchorThenCount)->ArgName("memo")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same with decoding the JSON the node service sends.
void BMParseAndVerifyAnchor(benchmark::State& state) {
  Fixture& f = SharedFixture();
  for (auto _ : state) {
    auto a = anchor::ParseAnchor(f.json_text);
    auto m = anchor::VerifyAnchor(&*a, a->kind, a->record_id, f.set);
    if (!m.ok()) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BMParseAndVerifyAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
