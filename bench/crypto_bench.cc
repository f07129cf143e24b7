// Costs of the primitives on the hot paths: record checks (Verify), every unlock (DeriveKeys for
// the phrase and each past phrase, one Argon2id stretch), and the legacy vault's PBKDF2.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "app/core/phrase.h"
#include "base/bytes.h"
#include "crypto/crypto.h"

namespace corvane {
namespace {

// The vault's "argon2id-v1" parameters.
constexpr uint32_t kVaultPasses = 3;
constexpr uint32_t kVaultMemoryKiB = 65536;
constexpr uint32_t kVaultLanes = 4;
constexpr uint32_t kLegacyIterations = 250000;

// The reference for BM_Verify: a new key and verifying context for every call, as Verify was.
bool verifyFresh(ByteView message, ByteView signature, ByteView public_key) {
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = pkey && ctx &&
                  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return ok;
}

void BM_VerifyFreshContexts(benchmark::State& state) {
  auto key = crypto::Ed25519Key::Generate();
  Bytes msg(static_cast<size_t>(state.range(0)), 0x5a);
  Bytes sig = key->Sign(msg);
  for (auto _ : state) {
    bool ok = verifyFresh(msg, sig, key->Public());
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("signature did not verify");
  }
}
BENCHMARK(BM_VerifyFreshContexts)->Arg(200)->Arg(4096);

void BM_Verify(benchmark::State& state) {
  auto key = crypto::Ed25519Key::Generate();
  Bytes msg(static_cast<size_t>(state.range(0)), 0x5a);
  Bytes sig = key->Sign(msg);
  for (auto _ : state) {
    bool ok = crypto::Verify(msg, sig, key->Public());
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("signature did not verify");
  }
}
BENCHMARK(BM_Verify)->Arg(200)->Arg(4096);

void BM_Sign(benchmark::State& state) {
  auto key = crypto::Ed25519Key::Generate();
  Bytes msg(200, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(key->Sign(msg));
}
BENCHMARK(BM_Sign);

void BM_DeriveKeys(benchmark::State& state) {
  const std::string phrase =
      "legal winner thank year wave sausage worth useful legal winner thank yellow";
  for (auto _ : state) benchmark::DoNotOptimize(app::DeriveKeys(phrase));
}
BENCHMARK(BM_DeriveKeys);

void BM_CheckPhrase(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::CheckPhrase(
        "Legal winner thank year wave sausage worth useful legal winner thank yellow\n"));
  }
}
BENCHMARK(BM_CheckPhrase);

void BM_Argon2idVault(benchmark::State& state) {
  Bytes salt(16, 0x11);
  for (auto _ : state) {
    auto key = crypto::Argon2id(AsBytes("correct horse battery staple"), salt, kVaultPasses,
                                kVaultMemoryKiB, kVaultLanes, 32);
    if (!key.ok()) state.SkipWithError(key.error().text().c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2idVault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PBKDF2Legacy(benchmark::State& state) {
  Bytes salt(16, 0x11);
  for (auto _ : state) {
    auto key =
        crypto::PBKDF2SHA256(AsBytes("correct horse battery staple"), salt, kLegacyIterations, 32);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PBKDF2Legacy)->Unit(benchmark::kMillisecond);

void BM_AESGCMSeal(benchmark::State& state) {
  Bytes key(32, 1), nonce(12, 2), pt(static_cast<size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::AESGCMSeal(key, nonce, pt));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AESGCMSeal)->Arg(1 << 16);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
