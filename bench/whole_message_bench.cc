// Whole messages: a message with a large attachment sent through the proxy (sealed whole) against
// a real Postfix and Dovecot, side by side with the same submission sent straight to Postfix; and
// the reading side, restoring such a message, with the peak memory against its size.
//   whole_message_bench --benchmark_filter=Send      30 MB attachment: arg 0 straight, 1 proxy
//   whole_message_bench --benchmark_filter=Restore   CheckRawMessage of a sealed message with an
//                                                    attachment of 1, 10 and 30 MB; counters:
//                                                    peak_extra_MiB and x_message (peak beyond
//                                                    the process's size before, per byte of the
//                                                    sealed message)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/core/app.h"
#include "app/core/vault.h"
#include "app/incoming/check_raw.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/smtp_proxy.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "net/smtp_client.h"
#include "mail_world.h"
#include "running_node.h"

namespace {

using namespace corvane;
using net::SMTPClient;

constexpr char kAlice[] = "alice@example.test";
constexpr char kBob[] = "bob@example.test";

using World = bench::ProxyWorld;

World& SharedWorld() { return bench::SharedProxyWorld("whole-bench"); }

// A short text and an attachment of `bytes` random bytes, as a mail program writes them.
std::string Message(size_t bytes, const std::string& subject) {
  std::string m = std::string("From: ") + kAlice + "\r\nTo: " + kBob + "\r\nSubject: " + subject +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                  "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe scans are attached.\r\n"
                  "--b\r\nContent-Type: application/pdf\r\n"
                  "Content-Disposition: attachment; filename=\"scans.pdf\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string data = Base64Encode(crypto::RandomOrDie(bytes));
  for (size_t i = 0; i < data.size(); i += 76) m.append(data, i, 76).append("\r\n");
  return m + "--b--\r\n";
}

long ProcKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

std::unique_ptr<SMTPClient> Session(bool via_proxy) {
  return bench::AliceSession(SharedWorld(), via_proxy, std::chrono::seconds(60));
}

void BMSend(benchmark::State& state) {
  const bool via_proxy = state.range(0) == 1;
  const std::string msg = Message(30'000'000, via_proxy ? "whole via proxy" : "whole direct");
  auto c = Session(via_proxy);
  const auto before = SharedWorld().proxy->Stats();
  for (auto _ : state) {
    if (!(c->Mail(kAlice).ok() && c->Rcpt(kBob).ok() && c->DataStart().ok() &&
          c->DataSend(msg).ok()))
      state.SkipWithError(c->last_reply().String().c_str());
  }
  const auto after = SharedWorld().proxy->Stats();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["message_MB"] = static_cast<double>(msg.size()) / 1e6;
  if (via_proxy)
    state.counters["encrypted"] = static_cast<double>(after.encrypted - before.encrypted);
}
BENCHMARK(BMSend)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BMRestore(benchmark::State& state) {
  World& w = SharedWorld();
  const size_t bytes = static_cast<size_t>(state.range(0)) * 1'000'000;
  setenv("XDG_CONFIG_HOME", (w.home + "/" + kAlice).c_str(), 1);
  auto sealed = app::ProtectRaw(*w.alice, std::string_view(Message(bytes, "restore")), {kBob});
  if (!sealed.ok() || sealed->mode != "encrypted") {
    state.SkipWithError("not sealed");
    return;
  }
  setenv("XDG_CONFIG_HOME", (w.home + "/" + kBob).c_str(), 1);
  double worst = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long base = ProcKiB("VmRSS:");
    app::RawCheckInput in;
    in.raw = sealed->message;
    const app::RawCheckResult r = app::CheckRawMessage(*w.bob, in);
    if (r.files.size() != 1 || r.files[0].data.size() != bytes) state.SkipWithError("not restored");
    const long peak = ProcKiB("VmHWM:");
    worst = std::max(worst, static_cast<double>(peak - base));
  }
  state.counters["sealed_MB"] = static_cast<double>(sealed->message.size()) / 1e6;
  state.counters["peak_extra_MiB"] = worst / 1024.0;
  state.counters["x_message"] = worst * 1024.0 / static_cast<double>(sealed->message.size());
}
BENCHMARK(BMRestore)
    ->Arg(1)
    ->Arg(10)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
