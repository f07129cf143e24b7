// Costs of the primitives on the hot paths: record checks (Verify), every unlock (DeriveKeys for
// the phrase and each past phrase, one Argon2id stretch), and the legacy vault's PBKDF2.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "app/core/phrase.h"
#include "base/bytes.h"
#include "crypto/crypto.h"
#include "crypto/ssl_ptr.h"

namespace corvane {
namespace {

// The vault's "argon2id-v1" parameters.
constexpr uint32_t kVaultPasses = 3;
constexpr uint32_t kVaultMemoryKiB = 65536;
constexpr uint32_t kVaultLanes = 4;
constexpr uint32_t kLegacyIterations = 250000;

// The reference for BM_Verify: a new key and verifying context for every call, as Verify was.
bool VerifyFresh(ByteView message, ByteView signature, ByteView public_key) {
  crypto::PKeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok = pkey && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  ERR_clear_error();
  return ok;
}

void BMVerifyFreshContexts(benchmark::State& state) {
  auto key = crypto::Ed25519Key::Generate();
  Bytes msg(static_cast<size_t>(state.range(0)), 0x5a);
  Bytes sig = key->Sign(msg);
  for (auto _ : state) {
    bool ok = VerifyFresh(msg, sig, key->Public());
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("signature did not verify");
  }
}
BENCHMARK(BMVerifyFreshContexts)->Arg(200)->Arg(4096);

void BMVerify(benchmark::State& state) {
  auto key = crypto::Ed25519Key::Generate();
  Bytes msg(static_cast<size_t>(state.range(0)), 0x5a);
  Bytes sig = key->Sign(msg);
  for (auto _ : state) {
    bool ok = crypto::Verify(msg, sig, key->Public());
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("signature did not verify");
  }
}
BENCHMARK(BMVerify)->Arg(200)->Arg(4096);

void BMSign(benchmark::State& state) {
  auto key = crypto::Ed25519Key::Generate();
  Bytes msg(200, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(key->Sign(msg));
}
BENCHMARK(BMSign);

void BMDeriveKeys(benchmark::State& state) {
  const std::string phrase =
      "legal winner thank year wave sausage worth useful legal winner thank yellow";
  for (auto _ : state) benchmark::DoNotOptimize(app::DeriveKeys(phrase));
}
BENCHMARK(BMDeriveKeys);

void BMCheckPhrase(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::CheckPhrase(
        "Legal winner thank year wave sausage worth useful legal winner thank yellow\n"));
  }
}
BENCHMARK(BMCheckPhrase);

void BMArgon2idVault(benchmark::State& state) {
  Bytes salt(16, 0x11);
  for (auto _ : state) {
    auto key = crypto::Argon2id(AsBytes("correct horse battery staple"), salt, kVaultPasses,
                                kVaultMemoryKiB, kVaultLanes, 32);
    if (!key.ok()) state.SkipWithError(key.error().text().c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BMArgon2idVault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BMPBKDF2Legacy(benchmark::State& state) {
  Bytes salt(16, 0x11);
  for (auto _ : state) {
    auto key =
        crypto::PBKDF2SHA256(AsBytes("correct horse battery staple"), salt, kLegacyIterations, 32);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BMPBKDF2Legacy)->Unit(benchmark::kMillisecond);

void BMAESGCMSeal(benchmark::State& state) {
  Bytes key(32, 1), nonce(12, 2), pt(static_cast<size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::AESGCMSeal(key, nonce, pt));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BMAESGCMSeal)->Arg(1 << 16);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
