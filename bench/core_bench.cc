// Unlocking the identity: read "identity.json", Argon2id at the vault's parameters (3 passes,
// 64 MiB, 4 lanes), open the secrets, derive the keys of the phrase and of five past phrases.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "app/core/identity.h"
#include "app/core/phrase.h"
#include "app/core/vault.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace {

using namespace corvane;
using namespace corvane::app;

constexpr char kPass[] = "correct horse battery staple";

// A vault of the real format with five past phrases in a throw-away home folder.
std::string MakeHome() {
  std::string home = corvane::test::MakeTempDir("corvane-core-bench");
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  std::vector<std::string> past;
  for (int i = 0; i < 5; ++i) past.push_back(NewPhrase());
  const std::string phrase = NewPhrase();
  if (!SaveVaultWithPast(phrase, past, kPass, "ann@example.org", "Ann",
                         DeriveKeys(phrase)->address))
    std::abort();
  return home;
}

void BMUnlock(benchmark::State& state) {
  const std::string home = MakeHome();
  // Nothing listens here; unlocking makes no network call.
  corvane::test::ClosedPort nobody;
  auto app = App::New(nobody.http(), false);
  for (auto _ : state) {
    if (!app->Unlock(kPass)) state.SkipWithError("unlock failed");
    if (app->identity().PastKeys().size() != 5) state.SkipWithError("past keys missing");
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BMUnlock)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BMDeriveSixPhrases(benchmark::State& state) {
  std::vector<std::string> phrases;
  for (int i = 0; i < 6; ++i) phrases.push_back(NewPhrase());
  for (auto _ : state) {
    for (const auto& p : phrases) benchmark::DoNotOptimize(DeriveKeys(p));
  }
}
BENCHMARK(BMDeriveSixPhrases)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
