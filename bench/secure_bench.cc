// Secure links: building a 10 MB message, the passphrase stretching alone, sending 10 MB to a
// development node on loopback, and checking a reply notice against it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/core/publisher.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/secure/secure_send.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/node.h"
#include "devnode/store.h"
#include "devnode/tls_cert.h"
#include "protect/secure_build.h"
#include "protect/secure_keys.h"
#include "protect/secure_message.h"
#include "running_node.h"

namespace {

using namespace corvane;

// Times the stages of a secure link. Building a message and stretching a passphrase need no node;
// sending and checking share one World, made by the first call to SharedWorld. That call starts
// the node, confirms alice, sends carol a message, has the node make carol's reply and closes the
// epoch, in that order, since the later steps need what the earlier ones left behind. main deletes
// the World after the last run.
constexpr size_t kTenMB = 10000000;

Bytes RandomFile(size_t n) { return crypto::RandomOrDie(n); }

// Makes new keys on each call, so the eight gateways of a message differ. The signature comes last
// because Signable() is taken from vk, whose keys, domain and time must be in place by then.
protect::ViewerKey SomeGateway() {
  auto gw = *crypto::Ed25519Key::Generate();
  protect::ViewerKey vk;
  vk.gateway_pub = gw.Public();
  vk.viewer_pub = *crypto::X25519PublicFromScalar(crypto::RandomOrDie(32));
  vk.domain = "example.org";
  vk.ts_nano = NowUnixNano();
  vk.signature = gw.Sign(vk.Signable());
  return vk;
}

void BMBuildSecureMessage(benchmark::State& state) {
  auto key = *crypto::Ed25519Key::Generate();
  protect::SecureBuildInput in;
  in.signing = key.Seed();
  in.signing.insert(in.signing.end(), key.Public().begin(), key.Public().end());
  in.reply_pub = *crypto::X25519PublicFromScalar(crypto::RandomOrDie(32));
  in.from = "alice@example.org";
  protect::SecurePayload p;
  p.subject = "Figures";
  p.body = "See the attachment.";
  p.attachments = {{"big.bin", "application/octet-stream", RandomFile(kTenMB)}};
  in.payload = p;
  in.recipients = {"carol@example.net"};
  for (int i = 0; i < 8; ++i) in.gateways.push_back(SomeGateway());
  in.passphrase = state.range(0) ? "a passphrase" : "";
  for (auto _ : state) {
    auto built = protect::BuildSecureMessage(in);
    if (!built) {
      state.SkipWithError(built.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(built->message.id);
  }
  // Counts the attachment alone: 20 iterations give 200,000,000 bytes, with the subject, the body
  // and whatever the build adds left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTenMB));
}
BENCHMARK(BMBuildSecureMessage)
    ->ArgName("passphrase")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BMPassKey(benchmark::State& state) {
  const Bytes salt(32, 7);
  for (auto _ : state) benchmark::DoNotOptimize(protect::PassKey("a passphrase", salt));
}
BENCHMARK(BMPassKey)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- against a development node on loopback ----

using bench::RunningNode;

// The destructor's body removes the folder first; the members then go in reverse order, so the
// World lets go of alice before node stops its server and joins its thread.
struct World {
  std::unique_ptr<RunningNode> node;
  std::string home;
  std::shared_ptr<app::App> alice;
  std::string notice, mail_from;
  ~World() { std::filesystem::remove_all(home); }
};
World* g_world = nullptr;

World& SharedWorld() {
  if (g_world != nullptr) return *g_world;
  app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
  auto w = new World;
  w->node = bench::StartNode();

  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  // mkdtemp overwrites the six X's in tmpl itself, so home can be copied only afterwards. The
  // environment variable has to be set before App::New for the agent to use this folder.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  w->home = tmpl;
  setenv("XDG_CONFIG_HOME", tmpl.c_str(), 1);
  w->alice = app::App::New(w->node->base, true);
  if (!w->alice->Setup("", "bench passphrase", "alice@example.org", "Alice").ok()) std::abort();
  if (!w->alice->publisher().RequestVerification().ok()) std::abort();
  app::NodeClient client(w->node->base, true);
  json::value code;
  if (!client.fetch("/dev/codes?email=alice%40example.org", false, &code).ok()) std::abort();
  if (!w->alice->publisher()
           .ConfirmVerification(std::string(code.as_object().at("code").as_string()))
           .ok())
    std::abort();

  // One small secure message with one reply, anchored, for the check benchmark.
  app::SecureSendRequest req;
  req.to = {"carol@example.net"};
  req.subject = "Figures";
  req.body = "Please confirm.";
  auto sent = app::SendSecure(*w->alice, req);
  if (!sent) std::abort();
  json::value reply;
  json::value body = json::object{
      {"thread", sent->sent.id}, {"from", "carol@example.net"}, {"text", "Confirmed."}};
  if (!client.post("/dev/secure/reply", body, &reply).ok()) std::abort();
  w->notice = std::string(reply.as_object().at("notice").as_string());
  w->mail_from = std::string(reply.as_object().at("mail_from").as_string());
  // Closed after the reply is in, because BMCheckSecureReply accepts only a reply whose last
  // signal is "anchored".
  if (!w->node->node->CloseEpoch().ok()) std::abort();
  g_world = w;
  return *w;
}

void BMSendSecure10MB(benchmark::State& state) {
  World& w = SharedWorld();
  app::SecureSendRequest req;
  req.to = {"carol@example.net"};
  req.subject = "Figures";
  req.body = "See the attachment.";
  req.attachments = {{"big.bin", "application/octet-stream", RandomFile(kTenMB)}};
  for (auto _ : state) {
    auto sent = app::SendSecure(*w.alice, req);
    if (!sent) {
      state.SkipWithError(sent.error().text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTenMB));
}
BENCHMARK(BMSendSecure10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BMCheckSecureReply(benchmark::State& state) {
  World& w = SharedWorld();
  for (auto _ : state) {
    app::CheckResult r = app::Check(*w.alice, w.mail_from, "Reply", w.notice, {}, {});
    // The order matters: back() needs at least one signal, and it is reached only when the outcome
    // is already kSecureReply.
    if (r.verdict.outcome != corvane::protect::Outcome::kSecureReply ||
        r.verdict.signals.back().name != "anchored") {
      state.SkipWithError("the reply was not confirmed with its anchor");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// The four threads check the same notice through the one alice. Their items are added up, so 500
// iterations in each count as 2,000.
BENCHMARK(BMCheckSecureReply)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that the World can be deleted after the runs.
// When the filter picks no benchmark that needs the node, g_world is still null and the delete
// does nothing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_world;
  return 0;
}
