// The protect and check pipelines against a development node on loopback (HTTPS, in this
// process, its records in memory), each beside its reference in the same run. The agents' data
// folders are removed when the run ends.
//   pipeline_bench --benchmark_filter=Check        checks per second of a signed, encrypted,
//                                                  anchored message (identity, attestation and
//                                                  anchor fetched and verified, body opened);
//                                                  BM_CheckCrypto is the cryptography alone
//   pipeline_bench --benchmark_filter=Seal\|Protect a 10 MB multipart message signed (mixed) or
//                                                  encrypted (alternative), beside SealBody alone
//                                                  of the text it seals; the counters give the
//                                                  peak of C++ heap in use during the call, over
//                                                  the heap in use before it, as a multiple of
//                                                  the message size
//   pipeline_bench --benchmark_filter=PlainVsFloor a plain-text message of 9 and 30 MB
//                                                  encrypted and signed, beside the work it cannot
//                                                  avoid, alternating: medians, ratio, heap peak
// CPU times are the whole process's: the hashing thread and the node count.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/core/devices.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/protect_text.h"
#include "base/time.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/node.h"
#include "devnode/store.h"
#include "devnode/tls_cert.h"
#include "protect/attestation.h"
#include "protect/extract.h"
#include "running_node.h"

// ---- heap accounting: bytes in use now and the peak since the last reset ----
namespace {
std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};

void NoteAlloc(size_t n) {
  const int64_t now = g_in_use.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
// The size is kept in front of each block so that unsized deletes can count too.
constexpr size_t kHeader = alignof(std::max_align_t);
void* CountedAlloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  NoteAlloc(n);
  return static_cast<char*>(p) + kHeader;
}
void CountedFree(void* p) {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - kHeader;
  g_in_use.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(base)));
  std::free(base);
}
}  // namespace

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace {

using namespace corvane;
using app::App;

using bench::RunningNode;
using bench::StartNode;

// Data folders made for the agents, removed when the run ends.
std::vector<std::string> g_homes;

std::shared_ptr<App> Agent(const RunningNode& node, const std::string& email) {
  return bench::ConfirmedAgent(node, email, g_homes);
}

struct World {
  std::unique_ptr<RunningNode> node;
  std::shared_ptr<App> alice, bob;
  std::string message;  // Alice's encrypted "Hello" for Bob, anchored
};
World* g_world = nullptr;

World& SharedWorld() {
  if (g_world != nullptr) return *g_world;
  app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
  g_world = new World;
  g_world->node = StartNode();
  g_world->alice = Agent(*g_world->node, "alice@example.org");
  g_world->bob = Agent(*g_world->node, "bob@example.net");
  auto sent = app::Protect(*g_world->alice, "bob@example.net", "Figures", "Hello", true, false);
  if (!sent.ok() || !sent->warning.empty()) std::abort();
  g_world->message = sent->text;
  if (!g_world->node->node->CloseEpoch().ok()) std::abort();
  return *g_world;
}

// The agents and the node stopped, every data folder removed.
void TearDown() {
  app::FlushKeptFiles();  // nothing left for the background writer once the folders are gone
  delete g_world;
  g_world = nullptr;
  for (const std::string& home : g_homes) std::filesystem::remove_all(home);
  g_homes.clear();
}

void BMCheck(benchmark::State& state) {
  World& w = SharedWorld();
  size_t verified = 0;
  for (auto _ : state) {
    app::CheckResult r = app::Check(*w.bob, "alice@example.org", "Figures", w.message, {}, {});
    if (r.verdict.outcome != corvane::protect::Outcome::kVerified || r.decrypted != "Hello" ||
        r.verdict.signals.back().name != "anchored") {
      state.SkipWithError("the check did not verify the anchored message");
      break;
    }
    ++verified;
  }
  state.SetItemsProcessed(static_cast<int64_t>(verified));
}
BENCHMARK(BMCheck)->Threads(1)->Threads(4)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);

// The reference for BM_Check: the cryptography a check of that message cannot avoid, on its own.
// Ten Ed25519 verifications (binding, mailbox proof, attestation; the anchor's collection,
// consensus fingerprint and master hash; four validator votes) and opening the envelope.
void BMCheckCrypto(benchmark::State& state) {
  World& w = SharedWorld();
  struct Signed {
    crypto::Ed25519Key key;
    Bytes message, signature;
  };
  std::vector<Signed> all;
  for (int i = 0; i < 10; ++i) {
    Signed s{*crypto::Ed25519Key::Generate(), Bytes(200, static_cast<uint8_t>(i)), {}};
    s.signature = s.key.Sign(s.message);
    all.push_back(std::move(s));
  }
  auto block = protect::ExtractEncrypted(w.message);
  auto cur = w.bob->identity().current();
  if (!block || !cur) std::abort();
  for (auto _ : state) {
    for (const Signed& s : all) {
      if (!crypto::Verify(s.message, s.signature, s.key.Public())) std::abort();
    }
    auto plain = app::OpenSealed(*block, *cur->keys);
    if (!plain || AsString(*plain) != "Hello") {
      state.SkipWithError("the envelope did not open");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BMCheckCrypto)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

// A multipart message of about `size` bytes: a short plain part and a large second part (a
// base64 attachment for mixed, a long HTML part for alternative).
std::string BigMessage(bool alternative, size_t size) {
  std::string m =
      "From: alice@example.org\r\nTo: Bob <bob@example.net>\r\nSubject: Big\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/" +
      std::string(alternative ? "alternative" : "mixed") +
      "; boundary=\"=_b\"\r\n\r\n--=_b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  if (alternative) {
    while (m.size() < size / 2) m += "Line of the long plain text, as people write it.\r\n";
  } else {
    m += "See the attachment.\r\n";
  }
  m += alternative ? "--=_b\r\nContent-Type: text/html\r\n\r\n"
                   : "--=_b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
                     "attachment; filename=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  while (m.size() < size)
    m += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\r\n";
  m += "--=_b--\r\n";
  return m;
}

void BMProtectRaw(benchmark::State& state) {
  World& w = SharedWorld();
  const bool alternative = state.range(0) == 1;
  const std::string message = BigMessage(alternative, 10u << 20);
  const std::string want = alternative ? app::kModeEncrypted : app::kModeSigned;
  double worst = 0;
  for (auto _ : state) {
    const int64_t before = g_in_use.load();
    g_peak.store(before);
    auto out = app::ProtectRaw(*w.alice, std::string_view(message), {"bob@example.net"});
    const int64_t peak = g_peak.load() - before;
    if (!out.ok() || out->mode != want) {
      state.SkipWithError(out.ok() ? "unexpected mode" : out.error().text().c_str());
      break;
    }
    worst = std::max(worst, static_cast<double>(peak) / static_cast<double>(message.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  state.counters["message_MB"] = static_cast<double>(message.size()) / (1 << 20);
  state.counters["peak_heap_x_message"] = worst;
}
// What ProtectRaw of the alternative message seals: its plain-text part, for Bob and Alice.
struct Sealing {
  std::string message = BigMessage(true, 10u << 20);
  std::string text;
  std::vector<mail::Reader> readers;
  std::string armored;  // the sealed text as the message carries it, which is what is hashed
};

const Sealing& SharedSealing() {
  static const Sealing* s = [] {
    World& w = SharedWorld();
    auto* out = new Sealing;
    const size_t header = static_cast<size_t>(app::HeaderLength(out->message));
    auto parsed = app::ParseHeaderBlock(out->message);
    auto type = app::ParseMediaType(*parsed->first.Find("Content-Type"));
    app::Sealable sealable =
        app::SealableText(type->type, type->params, std::string_view(out->message).substr(header));
    auto cur = w.alice->identity().current();
    auto remote = w.alice->network().identity("bob@example.net", false);
    if (!sealable.sealable || !cur || !remote) std::abort();
    out->text = std::string(sealable.Text());
    out->readers = remote->readers();
    for (auto& r : w.alice->links().OwnReaders(*cur->keys, cur->email)) out->readers.push_back(r);
    auto envelope = mail::SealBody(AsBytes(out->text), app::SealReaders(out->readers));
    if (!envelope) std::abort();
    out->armored = app::ArmoredBlock(*envelope);
    return out;
  }();
  return *s;
}

// The references for BM_ProtectRaw with alternative:1: SealBody alone of the text it seals, for
// the same readers; the body hash of the sealed text (canonical form and SHA-512), which
// ProtectRaw must also compute; and SHA-512 alone over the same bytes.
void BMSealBodyAlone(benchmark::State& state) {
  const Sealing& s = SharedSealing();
  double worst = 0;
  for (auto _ : state) {
    const int64_t before = g_in_use.load();
    g_peak.store(before);
    auto envelope = mail::SealBody(AsBytes(s.text), app::SealReaders(s.readers));
    const int64_t peak = g_peak.load() - before;
    if (!envelope) {
      state.SkipWithError(envelope.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(envelope);
    worst = std::max(worst, static_cast<double>(peak) / static_cast<double>(s.message.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.message.size()));
  state.counters["sealed_MB"] = static_cast<double>(s.text.size()) / (1 << 20);
  // Over the size of the whole message, as for BM_ProtectRaw; the text itself is not counted.
  state.counters["peak_heap_x_message"] = worst;
}
BENCHMARK(BMSealBodyAlone)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(2.0);

void BMSealedHashBody(benchmark::State& state) {
  const Sealing& s = SharedSealing();
  const crypto::SHA512Hasher hasher;
  for (auto _ : state) benchmark::DoNotOptimize(protect::HashBody(hasher, s.armored));
  state.counters["hashed_MB"] = static_cast<double>(s.armored.size()) / (1 << 20);
}
BENCHMARK(BMSealedHashBody)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BMSealedSHA512(benchmark::State& state) {
  const Sealing& s = SharedSealing();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::SHA512(AsBytes(s.armored)));
}
BENCHMARK(BMSealedSHA512)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK(BMProtectRaw)
    ->ArgName("alternative")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

// A plain-text message of `size` bytes, CR LF lines.
std::string PlainMessage(size_t size) {
  std::string m =
      "From: alice@example.org\r\nTo: Bob <bob@example.net>\r\nSubject: Plain\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  m.reserve(size + 64);
  while (m.size() < size) m += "Line of the long plain text, as people write it, 1234567890.\r\n";
  return m;
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ProtectRaw of a plain-text message of range(0) MB (10^6 bytes) beside the work it cannot avoid,
// in alternating rounds. Encrypted (range(1) 1): for Bob, against SealBody of what it seals plus
// SHA-512 of the armoured block the message carries; signed (range(1) 0, for a recipient without
// a key): against SHA-512 of the message. The counters give both medians, their ratio and the
// worst heap peak over the message size.
void BMProtectPlainVsFloor(benchmark::State& state) {
  World& w = SharedWorld();
  const size_t size = static_cast<size_t>(state.range(0)) * 1000000;
  const bool encrypt = state.range(1) == 1;
  const std::string message = PlainMessage(size);
  const std::vector<std::string> to = {encrypt ? "bob@example.net" : "carol@example.com"};
  // What ProtectRaw seals, as it decides it: the text, or the whole entity when its block would
  // pass what a reader of sealed text takes.
  std::string sealed_text, armored;
  std::vector<mail::Reader> readers;
  if (encrypt) {
    auto cur = w.alice->identity().current();
    auto remote = w.alice->network().identity("bob@example.net", false);
    if (!cur || !remote) std::abort();
    readers = remote->readers();
    for (auto& r : w.alice->links().OwnReaders(*cur->keys, cur->email)) readers.push_back(r);
    readers = app::SealReaders(readers);
    const size_t header = static_cast<size_t>(app::HeaderLength(message));
    auto parsed = app::ParseHeaderBlock(message);
    auto type = app::ParseMediaType(*parsed->first.Find("Content-Type"));
    const std::string_view body = std::string_view(message).substr(header);
    app::Sealable sealable = app::SealableText(type->type, type->params, body);
    if (sealable.sealable && app::ArmorFitsReading(sealable.Text().size(), readers, "\r\n"))
      sealed_text = std::string(sealable.Text());
    else
      sealed_text = app::SealedEntity(std::string_view(message).substr(0, header), body);
    auto envelope = mail::SealBody(AsBytes(sealed_text), readers);
    if (!envelope) std::abort();
    armored = app::ArmoredBlock(*envelope);
  }
  std::vector<double> protect_ms, floor_ms;
  double worst = 0;
  for (auto _ : state) {
    const int64_t before = g_in_use.load();
    g_peak.store(before);
    auto t0 = std::chrono::steady_clock::now();
    auto t1 = t0;
    int64_t peak = 0;
    {  // the output freed before the reference runs
      auto out = app::ProtectRaw(*w.alice, std::string_view(message), to);
      t1 = std::chrono::steady_clock::now();
      peak = g_peak.load() - before;
      if (!out.ok() || out->mode != (encrypt ? app::kModeEncrypted : app::kModeSigned)) {
        state.SkipWithError(out.ok() ? "unexpected mode" : out.error().text().c_str());
        break;
      }
    }
    worst = std::max(worst, static_cast<double>(peak) / static_cast<double>(message.size()));
    protect_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    t0 = std::chrono::steady_clock::now();
    if (encrypt) {
      auto envelope = mail::SealBody(AsBytes(sealed_text), readers);
      benchmark::DoNotOptimize(envelope);
      benchmark::DoNotOptimize(crypto::SHA512(AsBytes(armored)));
    } else {
      benchmark::DoNotOptimize(crypto::SHA512(AsBytes(message)));
    }
    t1 = std::chrono::steady_clock::now();
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  state.counters["message_MB"] = static_cast<double>(message.size()) / 1e6;
  state.counters["protect_ms"] = MedianOf(protect_ms);
  state.counters["floor_ms"] = MedianOf(floor_ms);
  state.counters["x_floor"] =
      MedianOf(floor_ms) > 0 ? MedianOf(protect_ms) / MedianOf(floor_ms) : 0;
  state.counters["peak_heap_x_message"] = worst;
}
BENCHMARK(BMProtectPlainVsFloor)
    ->ArgNames({"MB", "encrypt"})
    ->Args({9, 1})
    ->Args({9, 0})
    ->Args({30, 1})
    ->Args({30, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TearDown();
  return 0;
}
