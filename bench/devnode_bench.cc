// How many attestations the development node accepts (HTTP, record check, durable store) and
// anchors per second. The node runs in this process on a loopback port; clients are the agent's
// own node client.
//   devnode_bench --benchmark_filter=Accept    posting, on disk (full sync) and in memory
//   devnode_bench --benchmark_filter=Anchor    closing an epoch over pending attestations
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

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

namespace {

using namespace corvane;

struct RunningNode {
  std::unique_ptr<devnode::Node> node;
  std::unique_ptr<devnode::HttpServer> server;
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

std::unique_ptr<RunningNode> startNode(bool on_disk, bool tls) {
  auto r = std::make_unique<RunningNode>();
  devnode::Options o;
  o.port = 0;
  o.memory = !on_disk;
  o.plain = !tls;
  if (on_disk) {
    r->dir = (std::filesystem::temp_directory_path() /
              ("devnode-bench-" + std::to_string(NowUnixNano())))
                 .string();
    std::filesystem::create_directories(r->dir);
  }
  auto store = devnode::Store::Open(on_disk ? r->dir + "/devnode.db" : ":memory:");
  auto keys = devnode::LoadDevKeys(devnode::DefaultDevKeysDir());
  if (!store.ok() || !keys.ok()) std::abort();
  auto node = devnode::Node::New(o, r->dir, std::move(*keys), std::move(*store));
  if (!node.ok()) std::abort();
  r->node = std::move(*node);
  devnode::ServerOptions so;
  so.port = 0;
  so.tls = tls;
  so.threads = 4;
  if (tls) {
    auto cert = devnode::MakeSelfSignedCertificate();
    so.cert_pem = cert->cert_pem;
    so.key_pem = cert->key_pem;
  }
  devnode::Node* n = r->node.get();
  auto server =
      devnode::HttpServer::Start(so, [n](const devnode::Request& q) { return n->Handle(q); });
  if (!server.ok()) std::abort();
  r->server = std::move(*server);
  r->base =
      std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(r->server->port());
  r->thread = std::thread([s = r->server.get()] { s->Run(false); });
  return r;
}

// Signed v3 attestations, made once: signing is the agent's cost, not the node's.
const std::vector<std::string>& attestations() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    auto key = crypto::Ed25519Key::Generate();
    const std::string sender = HexEncode(protect::HashKey(key->Public()));
    const crypto::SHA512Hasher h;
    const std::vector<std::string> to = {"bob@example.org", "carol@example.org"};
    for (int i = 0; i < 20000; ++i) {
      protect::Attestation a;
      a.Sender = sender;
      a.SenderPub = key->Public();
      a.FromEmail = "ann@example.org";
      a.TsNano = 1700000000000000000LL + i;
      a.Recipients = protect::RecipientHashes(h, sender, to, a.TsNano);
      a.SubjectHash = protect::SubjectHashFor(h, sender, "subject", a.TsNano);
      a.BodyHash = protect::HashBody(h, "body " + std::to_string(i));
      a.Signature = key->Sign(protect::AttestationSignableRecipients(
          a.Sender, a.FromEmail, a.Recipients, a.SubjectHash, a.BodyHash, a.Encrypted, a.TsNano));
      a.ID = protect::DeriveAttestationID(h, a);
      out.push_back(ToJSON(a.ToJSON()));
    }
    return out;
  }();
  return all;
}

std::unique_ptr<RunningNode> gNode;  // set by the set-up before any benchmark thread runs
std::atomic<size_t> gNext{0};

template <bool kOnDisk, bool kTLS>
void setUp(const benchmark::State&) {
  gNode = startNode(kOnDisk, kTLS);
  gNext = 0;
}
void tearDown(const benchmark::State&) { gNode.reset(); }

void BM_Accept(benchmark::State& state) {
  const auto& records = attestations();
  app::NodeClient client(gNode->base, true);
  size_t accepted = 0;
  for (auto _ : state) {
    const std::string& body = records[gNext.fetch_add(1) % records.size()];
    json::value answer;
    Status st =
        client.postRaw(app::NodeClient::Client::kHTTP, "/api/protect/attest", body, &answer);
    if (!st.ok() || !answer.is_object() || !answer.as_object().contains("ok")) {
      state.SkipWithError("the node refused an attestation");
      break;
    }
    ++accepted;
  }
  state.SetItemsProcessed(static_cast<int64_t>(accepted));
}

BENCHMARK(BM_Accept)
    ->Name("Accept/OnDisk/TLS")
    ->Setup(setUp<true, true>)
    ->Teardown(tearDown)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Accept)
    ->Name("Accept/InMemory/TLS")
    ->Setup(setUp<false, true>)
    ->Teardown(tearDown)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Accept)
    ->Name("Accept/OnDisk/Plain")
    ->Setup(setUp<true, false>)
    ->Teardown(tearDown)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);

// Anchoring: one epoch over `range(0)` pending attestations, on disk.
void BM_AnchorEpoch(benchmark::State& state) {
  const auto& records = attestations();
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto node = startNode(true, false);
    app::NodeClient client(node->base, true);
    for (size_t i = 0; i < n; ++i) {
      json::value answer;
      (void)client.postRaw(app::NodeClient::Client::kHTTP, "/api/protect/attest",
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
BENCHMARK(BM_AnchorEpoch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
