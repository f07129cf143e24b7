// SealBody and OpenBody of a 10 MB body for two readers (also in lines, as mail carries it);
// bytes/s is body bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "mail/envelope.h"

namespace {

using corvane::Bytes;
namespace crypto = corvane::crypto;
namespace mail = corvane::mail;

// Decimal megabytes: 10,000,000 bytes, not 10 MiB.
constexpr size_t kBody = 10 * 1000 * 1000;

// Members are initialised in order of declaration before the constructor body runs, so the scalar
// is ready when its public key is derived.
struct Fixture {
  Bytes body = crypto::RandomOrDie(kBody);
  Bytes scalar = crypto::RandomOrDie(32);
  std::vector<mail::Reader> readers;
  Fixture() {
    Bytes pub = *crypto::X25519PublicFromScalar(scalar);
    // Both entries carry the same public key, so the one scalar fits either; only the names
    // differ.
    readers = {{"aa11", pub}, {"addr:aa11", pub}};
  }
};

Fixture& SharedFixture() {
  // Built on the first call, which each benchmark makes before its timed loop, then shared by the
  // later ones.
  static Fixture f;
  return f;
}

void BMSealBody10MB(benchmark::State& state) {
  Fixture& f = SharedFixture();
  for (auto _ : state) {
    auto env = mail::SealBody(f.body, f.readers);
    if (!env.ok()) state.SkipWithError(env.error().text().c_str());
    benchmark::DoNotOptimize(env);
  }
  // Body bytes, not the larger envelope's: 10 iterations count as 100,000,000 bytes. With
  // UseRealTime the rate is taken over wall time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BMSealBody10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BMOpenBody10MB(benchmark::State& state) {
  Fixture& f = SharedFixture();
  // Sealed once, ahead of the loop, so that only opening is timed.
  std::string env = *mail::SealBody(f.body, f.readers);
  Bytes pub = f.readers[0].enc_pub;
  for (auto _ : state) {
    auto body = mail::OpenBody(env, "aa11", f.scalar, pub);
    // The size check keeps a short result from counting as a fast open.
    if (!body.ok() || body->size() != kBody) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BMOpenBody10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same envelope as mail carries it, in lines of 76 with CR LF, read through its breaks.
void BMOpenBody10MBInLines(benchmark::State& state) {
  Fixture& f = SharedFixture();
  std::string env;
  // The line breaks stay in env, so each timed OpenBody has to get past them; sealing and wrapping
  // are done before the loop.
  mail::AppendEnvelopeLines(env, *mail::SealBody(f.body, f.readers),
                            {mail::kArmorLineChars, "\r\n"});
  Bytes pub = f.readers[0].enc_pub;
  for (auto _ : state) {
    auto body = mail::OpenBody(env, "aa11", f.scalar, pub);
    if (!body.ok() || body->size() != kBody) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BMOpenBody10MBInLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// Twelve readers each filed twice: the wraps no longer fit the first look at the JSON's tail.
void BMOpenBody10MB24Wraps(benchmark::State& state) {
  Fixture& f = SharedFixture();
  std::vector<mail::Reader> readers;
  for (int i = 0; i < 12; ++i) {
    // Each address is one letter repeated 64 times, from 'a' for i = 0 to 'l' for i = 11, so all
    // twelve differ. Filed plain and with "addr:", they make 24 wraps.
    std::string address(64, static_cast<char>('a' + i));
    readers.push_back({address, f.readers[0].enc_pub});
    readers.push_back({"addr:" + address, f.readers[0].enc_pub});
  }
  std::string env = *mail::SealBody(f.body, readers);
  for (auto _ : state) {
    // All 24 entries hold the fixture's public key, so its scalar opens the envelope under the
    // first reader's address.
    auto body = mail::OpenBody(env, readers[0].address, f.scalar, f.readers[0].enc_pub);
    if (!body.ok() || body->size() != kBody) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BMOpenBody10MB24Wraps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
