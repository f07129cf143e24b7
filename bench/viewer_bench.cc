// The development node's secure viewer: a code request from a recipient and from someone who
// is not one (the two should cost the same, since the answer must not tell them apart), a
// wrong authenticator for a known and an unknown message, a wrong code, and a flood of code
// requests from ever new addresses, whose memory stays bounded by the viewer's tables.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "devnode/secure.h"
#include "devnode/store.h"
#include "devnode/viewer.h"
#include "protect/secure_build.h"
#include "protect/secure_keys.h"
#include "protect/secure_message.h"

namespace {

using namespace corvane;
using namespace corvane::devnode;

// Resident memory of this process, in bytes.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct World {
  Options options;
  std::unique_ptr<Store> store = std::move(*Store::Open(":memory:"));
  crypto::Ed25519Key gateway = *crypto::Ed25519Key::Generate();
  std::unique_ptr<SecureLinks> links;
  std::unique_ptr<Viewer> viewer;
  std::string id, auth;

  explicit World(ViewerLimits limits) {
    links = std::move(*SecureLinks::New(options, "", gateway, *store,
                                        [](const std::string&) { return std::nullopt; }));
    // Mail is handed to a sink: the cost measured is the viewer's own.
    viewer = std::make_unique<Viewer>(
        options, *links, *store, Viewer::Clock(), [](const MailMessage&) { return Ok(); }, limits);
    auto sender = *crypto::Ed25519Key::Generate();
    protect::SecureBuildInput in;
    in.signing = sender.Seed();
    in.signing.insert(in.signing.end(), sender.Public().begin(), sender.Public().end());
    in.reply_pub = *crypto::X25519PublicFromScalar(crypto::RandomOrDie(32));
    in.from = "alice@example.org";
    protect::SecurePayload p;
    p.subject = "Figures";
    p.body = "See the attachment.";
    in.payload = p;
    for (int i = 0; i < 20; ++i) in.recipients.push_back("r" + std::to_string(i) + "@example.net");
    in.gateways = {links->viewer_key()};
    auto built = protect::BuildSecureMessage(in);
    id = built->message.id;
    auth = HexEncode(protect::LinkAuthenticator(built->link_key));
    (void)links->Keep(built->message);
  }

  Response post(const std::string& route, const json::object& body) {
    Request r;
    r.method = "POST";
    r.path = r.target = "/view/api/" + route;
    r.body = ToJSON(body);
    return viewer->Handle(r);
  }
};

ViewerLimits Unlimited() {
  ViewerLimits l;
  l.per_message = l.per_address = 1 << 30;
  return l;
}

// Arg 1: the last of the 20 recipients; 0: an address that is not among them.
void BMCodeRequest(benchmark::State& state) {
  World w(Unlimited());
  const std::string email = state.range(0) ? "r19@example.net" : "nobody@example.net";
  for (auto _ : state) {
    Response r = w.post("code", {{"id", w.id}, {"auth", w.auth}, {"email", email}});
    if (r.status != 200) state.SkipWithError(r.body.c_str());
  }
  w.viewer->FlushMail();
}
BENCHMARK(BMCodeRequest)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// A wrong authenticator: arg 1 for the id of a stored message, 0 for an id nobody stored. The
// two should cost the same, since the answer must not tell a known id from an unknown one.
void BMWrongAuth(benchmark::State& state) {
  World w(Unlimited());
  const std::string id = state.range(0) ? w.id : std::string(64, 'b');
  std::string wrong = w.auth;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  for (auto _ : state) {
    Response r = w.post("start", {{"id", id}, {"auth", wrong}});
    if (r.body != "{\"state\":\"unknown\"}") state.SkipWithError(r.body.c_str());
  }
}
BENCHMARK(BMWrongAuth)->ArgName("known")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BMWrongCode(benchmark::State& state) {
  World w(Unlimited());
  for (auto _ : state) {
    state.PauseTiming();
    w.post("code", {{"id", w.id}, {"auth", w.auth}, {"email", "r1@example.net"}});
    state.ResumeTiming();
    w.post("verify",
           {{"id", w.id}, {"auth", w.auth}, {"email", "r1@example.net"}, {"code", "1234567"}});
  }
}
BENCHMARK(BMWrongCode)->Unit(benchmark::kMicrosecond);

// Code requests from new addresses, with the default table caps: the answer turns to
// "too_many" once the tables are full, and resident memory stops growing.
void BMCodeFlood(benchmark::State& state) {
  ViewerLimits limits = Unlimited();
  World w(limits);
  const long before = ResidentBytes();
  int64_t i = 0, refused = 0;
  for (auto _ : state) {
    Response r = w.post("code", {{"id", w.id},
                                 {"auth", w.auth},
                                 {"email", "flood" + std::to_string(i++) + "@example.com"}});
    refused += r.status == 429;
  }
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["rss_growth_MB"] = static_cast<double>(ResidentBytes() - before) / 1e6;
}
BENCHMARK(BMCodeFlood)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BMCodeFlood)->Iterations(200000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
