// The outgoing proxy against a real Postfix (STARTTLS, AUTH through Dovecot, delivery into
// Dovecot), side by side with the same submission sent straight to Postfix. The node runs in
// this process; the proxy and its App too.
//   smtp_proxy_bench --benchmark_filter=SideBySide  every message on new sessions on both
//                                               sides, interleaved: 10 MB signed and 9 MB
//                                               encrypted through the proxy against the same
//                                               straight to Postfix, and against the floor of
//                                               encrypting (sealing plus relaying the output);
//                                               medians and ratios as counters.
//   smtp_proxy_bench --benchmark_filter=Small   small messages per second, 8 concurrent clients
//   smtp_proxy_bench --benchmark_filter=Memory  the process's peak resident memory while the
//                                               proxy handles 8 concurrent 9 MB messages
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/core/app.h"
#include "app/core/vault.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/smtp_proxy.h"
#include "base/time.h"
#include "mail_world.h"
#include "running_node.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/node.h"
#include "devnode/store.h"
#include "devnode/tls_cert.h"
#include "net/smtp_client.h"
#include "net/smtp_protocol.h"

namespace {

using namespace corvane;
using net::SMTPClient;

constexpr char kAlice[] = "alice@example.test";
constexpr char kBob[] = "bob@example.test";
constexpr char kCarol[] = "carol@example.test";  // a mailbox without a published key

using World = bench::ProxyWorld;

World& SharedWorld() {
  return bench::SharedProxyWorld("proxy-bench",
                                 {{kAlice, "alice-pw"}, {kBob, "bob-pw"}, {kCarol, "carol-pw"}});
}

std::string Message(size_t body_bytes, const std::string& subject) {
  std::string m = std::string("From: ") + kAlice + "\r\nTo: " + kBob + "\r\nSubject: " + subject +
                  "\r\nDate: Sun, 20 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  std::string line = "The quarterly figures look good; details follow in the next lines.  \r\n";
  while (m.size() < body_bytes) m += line;
  return m;
}

std::unique_ptr<SMTPClient> Session(bool via_proxy) {
  return bench::AliceSession(SharedWorld(), via_proxy, std::chrono::seconds(30));
}

bool SendOne(SMTPClient& c, const std::string& msg, const char* from = kAlice,
             const char* to = kBob) {
  return c.Mail(from).ok() && c.Rcpt(to).ok() && c.DataStart().ok() && c.DataSend(msg).ok();
}

using BenchClock = std::chrono::steady_clock;
double MsSince(BenchClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
}
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One whole submission on a new session, as a mail program makes it: connect, log in, send,
// QUIT. Straight to Postfix (STARTTLS) or through the proxy (which does the same upstream).
bool SubmitFresh(bool via_proxy, const std::string& msg, const char* from = kAlice,
                 const char* to = kBob) {
  auto c = Session(via_proxy);
  const bool ok = SendOne(*c, msg, from, to);
  (void)c->Quit();
  return ok;
}

// Side by side, interleaved (each round runs every case once, in a rotating order), every
// message on new sessions on both sides:
//   direct_10MB / signed_10MB     10 MB of text to Carol straight to Postfix, and through the
//                                 proxy (signed: Carol has no published key);
//   direct_9MB / encrypted_9MB    9 MB, encrypted through the proxy;
//   floor_9MB                     the work encrypting must do: ProtectRaw of the same message
//                                 in this process plus sending its output straight;
//   relay_10MB                    through the proxy unchanged (another sender): transport alone;
//   session_direct / session_proxy  a submission session without a message (log in, QUIT).
// Counters are the medians in ms and the ratios; the machine's load is printed.
void BMSideBySide(benchmark::State& state) {
  World& w = SharedWorld();
  const std::string ten = Message(10'000'000, "ten megabytes");
  const std::string nine = Message(9'000'000, "nine megabytes");
  std::map<std::string, std::vector<double>> t;
  const std::vector<std::string> cases = {"direct_10MB", "signed_10MB",  "direct_9MB",   "encrypted_9MB",
                                          "floor_9MB",   "relay_10MB",   "session_direct", "session_proxy"};
  auto run = [&](const std::string& name) {
    const auto t0 = BenchClock::now();
    bool ok = true;
    if (name == "direct_10MB")
      ok = SubmitFresh(false, ten, kAlice, kCarol);
    else if (name == "signed_10MB")
      ok = SubmitFresh(true, ten, kAlice, kCarol);
    else if (name == "direct_9MB")
      ok = SubmitFresh(false, nine);
    else if (name == "encrypted_9MB")
      ok = SubmitFresh(true, nine);
    else if (name == "relay_10MB")
      ok = SubmitFresh(true, ten, "someone@example.test", kCarol);
    else if (name == "floor_9MB") {
      auto r = app::ProtectRaw(*w.alice, nine, {kBob});
      ok = r.ok() && r->mode == app::kModeEncrypted && SubmitFresh(false, r->message);
    } else {
      auto c = Session(name == "session_proxy");
      ok = c->Quit().ok();
    }
    if (!ok) state.SkipWithError(("case " + name + " failed").c_str());
    t[name].push_back(MsSince(t0));
  };
  const auto before = w.proxy->Stats();
  int rounds = 0;
  for (auto _ : state) {
    for (int r = 0; r < static_cast<int>(state.range(0)); ++r, ++rounds)
      for (size_t i = 0; i < cases.size(); ++i) run(cases[(i + r) % cases.size()]);
  }
  const auto after = w.proxy->Stats();
  for (const auto& c : cases) state.counters[c + "_ms"] = Median(t[c]);
  auto ratio = [&](const char* a, const char* b) { return Median(t[a]) / Median(t[b]); };
  state.counters["x_signed_vs_direct"] = ratio("signed_10MB", "direct_10MB");
  state.counters["x_encrypted_vs_direct"] = ratio("encrypted_9MB", "direct_9MB");
  state.counters["x_encrypted_vs_floor"] = ratio("encrypted_9MB", "floor_9MB");
  state.counters["x_relay_vs_direct"] = ratio("relay_10MB", "direct_10MB");
  state.counters["signed"] = static_cast<double>(after.signed_mail - before.signed_mail);
  state.counters["encrypted"] = static_cast<double>(after.encrypted - before.encrypted);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0)
    std::fprintf(stderr, "side by side: %d rounds; load average %.1f %.1f %.1f on %u cores\n", rounds,
                 load[0], load[1], load[2], std::thread::hardware_concurrency());
}
BENCHMARK(BMSideBySide)->Arg(11)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Messages per second on one kept session each (the proxy keeps its upstream session too).
void BMSmall(benchmark::State& state) {
  const bool via_proxy = state.range(0) == 1;
  const std::string msg = Message(2000, "small");
  auto c = Session(via_proxy);
  for (auto _ : state)
    if (!SendOne(*c, msg)) state.SkipWithError(c->last_reply().String().c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BMSmall)
    ->Arg(0)
    ->Arg(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5);

long PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// 8 clients each hand the proxy a 9 MB message at once (announcing its SIZE, as mail
// programs do). The clients all write one shared, already dot-stuffed buffer, so what the
// process holds beyond it is the proxy's.
void BMMemory(benchmark::State& state) {
  World& w = SharedWorld();
  const std::string msg = Message(9'000'000, "memory");  // the most text that still seals
  const std::string stuffed = net::DotStuff(msg);
  const std::string login = net::EncodeAuthPlain(kAlice, w.peers->password(kAlice));
  double worst_ratio = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long base = RssKiB();
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] {
        auto c = SMTPClient::Dial("127.0.0.1", w.proxy_port, false, std::chrono::seconds(30));
        if (!c.ok() || !(*c)->Hello().ok() || !(*c)->AuthPlain(kAlice, w.peers->password(kAlice)).ok() ||
            !(*c)->Mail(kAlice, msg.size()).ok() || !(*c)->Rcpt(kBob).ok() || !(*c)->DataStart().ok())
          return;
        // DataSend without its own copy: the shared buffer is already stuffed.
        if ((*c)->DataSendStuffed(stuffed).ok()) ++ok;
      });
    }
    for (auto& t : ts) t.join();
    const long peak = PeakRSSKiB();
    if (ok != 8) state.SkipWithError("not every message was accepted");
    const double in_flight = 8.0 * static_cast<double>(msg.size()) / 1024.0;
    worst_ratio = std::max(worst_ratio, static_cast<double>(peak - base) / in_flight);
    state.counters["peak_extra_MiB"] = static_cast<double>(peak - base) / 1024.0;
  }
  state.counters["x_data_in_flight"] = worst_ratio;
}
BENCHMARK(BMMemory)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
