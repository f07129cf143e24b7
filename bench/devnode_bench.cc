// How many attestations the development node accepts (HTTP, record check, durable store) and
// anchors per second. The node runs in this process on a loopback port; clients are the agent's
// own node client.
//   devnode_bench --benchmark_filter=Accept    posting with 1 and 8 clients, on disk (answered
//                                              once flushed) and in memory, in alternating
//                                              rounds: the medians of each side and their ratio,
//                                              the mean flush, and the load
//   devnode_bench --benchmark_filter=Anchor    closing an epoch over pending attestations
//   devnode_bench --benchmark_filter=SlowReaders  connections that ask for large answers and
//                                              read nothing: the node's memory and whether it
//                                              still answers
// The on-disk node keeps its data beside this program, not under TMPDIR, which may be a file
// system in memory; the file system's type is reported.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/node/node_client.h"
#include "base/encoding.h"
#include "base/time.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/node.h"
#include "devnode/store.h"
#include "devnode/tls_cert.h"
#include "protect/attestation.h"
#include "protect/hash.h"
#include "support/raw_socket.h"

namespace {

using namespace corvane;

struct RunningNode {
  std::unique_ptr<devnode::Node> node;
  std::unique_ptr<devnode::HTTPServer> server;
  devnode::Store* store = nullptr;  // the node's
  std::thread thread;
  std::string base;
  std::string dir;

  ~RunningNode() {
    server->Stop();
    thread.join();
    server.reset();
    node.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// The folder of this program: a disk wherever TMPDIR points.
std::filesystem::path DataRoot() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

// "ext4", "tmpfs", ... for the file system holding `path`.
std::string FileSystemType(const std::string& path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794c7630:
      return "overlayfs";
    default:
      return "other";
  }
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::unique_ptr<RunningNode> StartNode(bool on_disk, bool tls, int handler_threads = 16) {
  auto r = std::make_unique<RunningNode>();
  devnode::Options o;
  o.port = 0;
  o.memory = !on_disk;
  o.plain = !tls;
  if (on_disk) {
    r->dir = (DataRoot() /
              ("devnode-bench-" + std::to_string(getpid()) + "-" + std::to_string(NowUnixNano())))
                 .string();
    std::filesystem::create_directories(r->dir);
  }
  auto store = devnode::Store::Open(on_disk ? r->dir + "/devnode.db" : ":memory:");
  auto keys = devnode::LoadDevKeys(devnode::DefaultDevKeysDir());
  if (!store.ok() || !keys.ok()) std::abort();
  r->store = store->get();
  auto node = devnode::Node::New(o, r->dir, std::move(*keys), std::move(*store));
  if (!node.ok()) std::abort();
  r->node = std::move(*node);
  devnode::ServerOptions so;
  so.port = 0;
  so.tls = tls;
  so.threads = 4;
  so.handler_threads = handler_threads;
  if (tls) {
    auto cert = devnode::MakeSelfSignedCertificate();
    so.cert_pem = cert->cert_pem;
    so.key_pem = cert->key_pem;
  }
  devnode::Node* n = r->node.get();
  auto server =
      devnode::HTTPServer::Start(so, [n](const devnode::Request& q) { return n->Handle(q); });
  if (!server.ok()) std::abort();
  r->server = std::move(*server);
  r->base =
      std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(r->server->port());
  r->thread = std::thread([s = r->server.get()] { s->Run(false); });
  return r;
}

// Signed v3 attestations, made once: signing is the agent's cost, not the node's.
const std::vector<std::string>& Attestations() {
  static const std::vector<std::string> kAll = [] {
    std::vector<std::string> out;
    auto key = crypto::Ed25519Key::Generate();
    const std::string sender = HexEncode(protect::HashKey(key->Public()));
    const crypto::SHA512Hasher h;
    const std::vector<std::string> to = {"bob@example.org", "carol@example.org"};
    for (int i = 0; i < 20000; ++i) {
      protect::Attestation a;
      a.sender = sender;
      a.sender_pub = key->Public();
      a.from_email = "ann@example.org";
      a.ts_nano = 1700000000000000000LL + i;
      a.recipients = protect::RecipientHashes(h, sender, to, a.ts_nano);
      a.subject_hash = protect::SubjectHashFor(h, sender, "subject", a.ts_nano);
      a.body_hash = protect::HashBody(h, "body " + std::to_string(i));
      a.signature = key->Sign(protect::AttestationSignableRecipients(
          a.sender, a.from_email, a.recipients, a.subject_hash, a.body_hash, a.encrypted,
          a.ts_nano));
      a.id = protect::DeriveAttestationID(h, a);
      out.push_back(ToJSON(a.ToJSON()));
    }
    return out;
  }();
  return kAll;
}

// Attestations accepted per second by `clients` clients posting for `seconds` to `node`, from
// record `*next` on (each record is posted once per node).
double AcceptRate(RunningNode& node, int clients, double seconds, std::atomic<size_t>& next,
                  bool& failed) {
  const auto& records = Attestations();
  std::atomic<bool> stop{false};
  std::atomic<size_t> accepted{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      app::NodeClient client(node.base, true);
      while (!stop.load()) {
        const std::string& body = records[next.fetch_add(1) % records.size()];
        json::value answer;
        Status st =
            client.PostRaw(app::NodeClient::Client::kHTTP, "/api/protect/attest", body, &answer);
        if (!st.ok() || !answer.is_object() || !answer.as_object().contains("ok")) {
          failed = true;
          return;
        }
        accepted.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(accepted.load()) / elapsed;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Both sides in alternating rounds, each node started once; arg 0 the clients, arg 1 TLS, arg 2
// the server's handler threads (0: handlers run on the connection threads).
void BMAccept(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool tls = state.range(1) != 0;
  const int handler_threads = static_cast<int>(state.range(2));
  constexpr int kRounds = 7;
  constexpr double kRoundSeconds = 1.0;
  for (auto _ : state) {
    auto disk = StartNode(true, tls, handler_threads);
    auto memory = StartNode(false, tls, handler_threads);
    std::atomic<size_t> disk_next{0}, memory_next{0};
    std::vector<double> on_disk, in_memory, ratios, load;
    bool failed = false;
    for (int round = 0; round < kRounds && !failed; ++round) {
      load.push_back(LoadAverage());
      // Which side goes first alternates too.
      double d, m;
      if (round % 2 == 0) {
        d = AcceptRate(*disk, clients, kRoundSeconds, disk_next, failed);
        m = AcceptRate(*memory, clients, kRoundSeconds, memory_next, failed);
      } else {
        m = AcceptRate(*memory, clients, kRoundSeconds, memory_next, failed);
        d = AcceptRate(*disk, clients, kRoundSeconds, disk_next, failed);
      }
      on_disk.push_back(d);
      in_memory.push_back(m);
      ratios.push_back(m > 0 ? d / m : 0);
    }
    if (failed) {
      state.SkipWithError("the node refused an attestation");
      break;
    }
    const auto writes = disk->node->AttestationWrites();
    const double per_commit =
        writes.commits ? static_cast<double>(writes.records) / static_cast<double>(writes.commits)
                       : 0;
    const auto flushes = disk->store->Flushes();
    const double per_flush =
        flushes.flushes ? static_cast<double>(writes.records) / static_cast<double>(flushes.flushes)
                        : 0;
    const double flush_ms =
        flushes.flushes ? static_cast<double>(flushes.flush_ns) / 1e6 / flushes.flushes : 0;
    // Every answer waits for at least one flush that began after its commit: with each client's
    // turn as long as in memory, the best the disk allows.
    const double turn_ms = Median(in_memory) > 0 ? 1e3 * clients / Median(in_memory) : 0;
    const double bound = turn_ms > 0 ? turn_ms / (turn_ms + flush_ms) : 0;
    state.counters["records_per_commit"] = per_commit;
    state.counters["records_per_flush"] = per_flush;
    state.counters["flush_ms"] = flush_ms;
    state.counters["disk_bound"] = bound;
    state.counters["disk_per_s"] = Median(on_disk);
    state.counters["memory_per_s"] = Median(in_memory);
    state.counters["disk_vs_memory"] = Median(ratios);
    state.counters["load"] = Median(load);
    std::fprintf(
        stderr,
        "Accept %d clients %s, %d handler threads: on disk (%s) %.0f/s, in memory "
        "%.0f/s, ratio %.2fx (median of %d rounds), %.1f records per commit, %.1f per flush "
        "of %.2f ms (so at most %.2fx), load %.1f\n",
        clients, tls ? "TLS" : "plain", handler_threads, FileSystemType(disk->dir).c_str(),
        Median(on_disk), Median(in_memory), Median(ratios), kRounds, per_commit, per_flush,
        flush_ms, bound, Median(load));
  }
}
BENCHMARK(BMAccept)
    ->Name("Accept")
    ->ArgNames({"clients", "tls", "handlers"})
    ->Args({1, 1, 16})
    ->Args({8, 1, 0})
    ->Args({8, 1, 16})
    ->Args({8, 0, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Anchoring: one epoch over `range(0)` pending attestations, on disk.
void BMAnchorEpoch(benchmark::State& state) {
  const auto& records = Attestations();
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto node = StartNode(true, false);
    app::NodeClient client(node->base, true);
    for (size_t i = 0; i < n; ++i) {
      json::value answer;
      (void)client.PostRaw(app::NodeClient::Client::kHTTP, "/api/protect/attest",
                           records[i % records.size()], &answer);
    }
    state.ResumeTiming();
    auto anchored = node->node->CloseEpoch();
    if (!anchored.ok() || *anchored != n) {
      state.SkipWithError("the epoch did not anchor every record");
      break;
    }
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BMAnchorEpoch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

// Resident memory of this process, in bytes.
long ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// `range(0)` connections, each pipelining 20 requests for a 2 MB answer with a 4 KB receive
// buffer and reading nothing; then one ordinary request on a new connection.
void BMSlowReaders(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  corvane::devnode::ReturnLargeBlocksToTheSystem();  // as corvane-devnode does at its start
  for (auto _ : state) {
    auto node = StartNode(false, false);
    const long before = ResidentBytes();
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += "GET /dev/blob?bytes=2000000 HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> fds;
    const int port = node->server->port();
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        continue;
      }
      (void)send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // let the node take what it will
    const long peak = ResidentBytes();
    const std::string answer = corvane::test::Exchange(
        port, "GET /version.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    state.counters["open_connections"] = node->server->Connections();
    state.counters["refused_at_accept"] = static_cast<double>(node->server->Refused());
    state.counters["rss_growth_MB"] = static_cast<double>(peak - before) / 1e6;
    state.counters["page_answered"] = corvane::test::StatusLine(answer) == "HTTP/1.1 200 OK";
    for (int fd : fds) ::close(fd);
  }
}
BENCHMARK(BMSlowReaders)->Arg(500)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
