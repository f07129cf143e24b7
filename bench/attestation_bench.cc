// Body hashing of a large message: the canonical form (regex passes over the whole text) and the
// SHA-512 over it.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/crypto.h"
#include "protect/attestation.h"

namespace {

// About 1 MB of mail-like text: paragraphs, quoted lines, runs of blanks, CR LF line ends and a
// signature footer at the end.
std::string MailText(size_t size) {
  const std::string para =
      "Dear colleague,  the figures for the third quarter are attached.\t Please check them\r\n"
      "> On Monday you wrote: can we have the numbers before Friday?\r\n"
      "Kind regards,   Ann   \r\n\r\n\r\n";
  std::string s;
  s.reserve(size + para.size() + 128);
  while (s.size() < size) s += para;
  s += "\r\n--\r\ncorvane-signature:v1:" + std::string(64, 'a') + "\r\n";
  return s;
}

void BMHashBody(benchmark::State& state) {
  const std::string text = MailText(static_cast<size_t>(state.range(0)));
  const corvane::crypto::SHA512Hasher hasher;
  for (auto _ : state) benchmark::DoNotOptimize(corvane::protect::HashBody(hasher, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BMHashBody)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BMCanonicalBody(benchmark::State& state) {
  const std::string text = MailText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::protect::CanonicalBody(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BMCanonicalBody)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
