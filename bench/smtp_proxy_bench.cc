// The outgoing proxy against a real Postfix (STARTTLS, AUTH through Dovecot, delivery into
// Dovecot), side by side with the same submission sent straight to Postfix. The node runs in
// this process; the proxy and its App too.
//   smtp_proxy_bench --benchmark_filter=Large   a 9 MB text: straight, and through the proxy
//                                               (encrypted); compare the two wall times. (Sealed,
//                                               10 MB of text would pass the 16 MiB that readers
//                                               take of a body, and is signed instead.)
//   smtp_proxy_bench --benchmark_filter=Small   small messages per second, 8 concurrent clients
//   smtp_proxy_bench --benchmark_filter=Memory  the process's peak resident memory while the
//                                               proxy handles 8 concurrent 9 MB messages
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "../tests/e2e/mail_peers.h"
#include "app/core/app.h"
#include "app/core/vault.h"
#include "app/outgoing/smtp_proxy.h"
#include "base/time.h"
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
using net::SmtpClient;

constexpr char kAlice[] = "alice@example.test";
constexpr char kBob[] = "bob@example.test";

struct World {
  std::unique_ptr<bench::RunningNode> node;
  std::unique_ptr<e2e::MailPeers> peers;
  std::string home;
  std::shared_ptr<app::App> alice, bob;
  std::shared_ptr<app::SMTPProxy> proxy;
  int proxy_port = 0;
};

World* g_world = nullptr;

// Dovecot and Postfix are stopped by their PIDs and the folders removed when the program ends.
void stopWorld() {
  World* w = g_world;
  if (!w) return;
  if (w->proxy) w->proxy->Close();
  w->peers.reset();
  w->node.reset();
  std::error_code ec;
  std::filesystem::remove_all(w->home, ec);
}

World& world() {
  static World* w = [] {
    auto* w = new World;
    g_world = w;
    std::atexit(stopWorld);
    std::string why;
    w->peers = e2e::MailPeers::Start({}, &why);
    if (!w->peers) {
      std::fprintf(stderr, "mail peers: %s\n", why.c_str());
      std::abort();
    }
    setenv("SSL_CERT_FILE", w->peers->ca_file().c_str(), 1);
    w->node = bench::StartNode();
    const std::string base = w->node->base;

    app::setVaultKDFParamsForTest({1, 64, 4, 1000});
    w->home = e2e::TempDir("proxy-bench");
    auto make = [&](const char* email) {
      setenv("XDG_CONFIG_HOME", (w->home + "/" + email).c_str(), 1);
      auto a = app::App::New(base, true);
      auto st = a->Setup("", "bench passphrase", email, "Bench");
      if (!st.ok()) {
        std::fprintf(stderr, "setup: %s\n", st.error().text().c_str());
        std::abort();
      }
      return a;
    };
    w->bob = make(kBob);
    w->alice = make(kAlice);
    w->proxy = app::SMTPProxy::New(
        w->alice, app::UpstreamConfig{"127.0.0.1", w->peers->submission_port(), false});
    auto addr = w->proxy->Start(0);
    if (!addr.ok()) std::abort();
    w->proxy_port = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());
    return w;
  }();
  return *w;
}

std::string message(size_t body_bytes, const std::string& subject) {
  std::string m = std::string("From: ") + kAlice + "\r\nTo: " + kBob + "\r\nSubject: " + subject +
                  "\r\nDate: Sun, 20 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  std::string line = "The quarterly figures look good; details follow in the next lines.  \r\n";
  while (m.size() < body_bytes) m += line;
  return m;
}

// One logged-in session, straight to Postfix (STARTTLS) or to the proxy (loopback, plain).
std::unique_ptr<SmtpClient> session(bool via_proxy) {
  World& w = world();
  auto c = via_proxy ? SmtpClient::Dial("127.0.0.1", w.proxy_port, false, std::chrono::seconds(30))
                     : SmtpClient::Dial("127.0.0.1", w.peers->submission_port(), false,
                                        std::chrono::seconds(30));
  if (!c.ok() || !(*c)->Hello().ok()) std::abort();
  if (!via_proxy && !(*c)->StartTLS().ok()) std::abort();
  if (!(*c)->AuthPlain(kAlice, w.peers->password(kAlice)).ok()) std::abort();
  return std::move(*c);
}

bool sendOne(SmtpClient& c, const std::string& msg, const char* from = kAlice) {
  return c.Mail(from).ok() && c.Rcpt(kBob).ok() && c.DataStart().ok() && c.DataSend(msg).ok();
}

// arg 0: straight to Postfix; arg 1: through the proxy (encrypted); arg 2: through the proxy
// relayed unchanged (another sender), which shows what the transport alone costs.
void BM_Large(benchmark::State& state) {
  const bool via_proxy = state.range(0) >= 1;
  const char* from = state.range(0) == 2 ? "someone@example.test" : kAlice;
  const std::string msg = message(9'000'000, via_proxy ? "large via proxy" : "large direct");
  auto c = session(via_proxy);
  const auto before = world().proxy->Stats();
  for (auto _ : state)
    if (!sendOne(*c, msg, from)) state.SkipWithError(c->last_reply().String().c_str());
  const auto after = world().proxy->Stats();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  if (via_proxy) state.counters["encrypted"] = static_cast<double>(after.Encrypted - before.Encrypted);
}
BENCHMARK(BM_Large)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Small(benchmark::State& state) {
  const bool via_proxy = state.range(0) == 1;
  const std::string msg = message(2000, "small");
  auto c = session(via_proxy);
  for (auto _ : state)
    if (!sendOne(*c, msg)) state.SkipWithError(c->last_reply().String().c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Small)->Arg(0)->Arg(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->MinTime(5);

long peakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// 8 clients each hand the proxy a 9 MB message at once (announcing its SIZE, as mail
// programs do). The clients all write one shared, already dot-stuffed buffer, so what the
// process holds beyond it is the proxy's.
void BM_Memory(benchmark::State& state) {
  World& w = world();
  const std::string msg = message(9'000'000, "memory");  // the most text that still seals
  const std::string stuffed = net::DotStuff(msg);
  const std::string login = net::EncodeAuthPlain(kAlice, w.peers->password(kAlice));
  double worst_ratio = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long base = rssKiB();
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] {
        auto c = SmtpClient::Dial("127.0.0.1", w.proxy_port, false, std::chrono::seconds(30));
        if (!c.ok() || !(*c)->Hello().ok() || !(*c)->AuthPlain(kAlice, w.peers->password(kAlice)).ok() ||
            !(*c)->Mail(kAlice, msg.size()).ok() || !(*c)->Rcpt(kBob).ok() || !(*c)->DataStart().ok())
          return;
        // DataSend without its own copy: the shared buffer is already stuffed.
        if ((*c)->DataSendStuffed(stuffed).ok()) ++ok;
      });
    }
    for (auto& t : ts) t.join();
    const long peak = peakRSSKiB();
    if (ok != 8) state.SkipWithError("not every message was accepted");
    const double in_flight = 8.0 * static_cast<double>(msg.size()) / 1024.0;
    worst_ratio = std::max(worst_ratio, static_cast<double>(peak - base) / in_flight);
    state.counters["peak_extra_MiB"] = static_cast<double>(peak - base) / 1024.0;
  }
  state.counters["x_data_in_flight"] = worst_ratio;
}
BENCHMARK(BM_Memory)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
