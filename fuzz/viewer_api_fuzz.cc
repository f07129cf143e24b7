// The development node's secure viewer: one request to one of its routes, against a node that
// holds one secure message and an open session. The first byte picks the route, the rest is the
// body (or the path); "@ID@", "@AUTH@", "@SESSION@" and "@CODE@" stand for the live values, so
// seeds reach past the link check. Every answer is one JSON object (or a page file), and none
// is a 5xx.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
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

struct World {
  Options options;
  std::unique_ptr<Store> store;
  crypto::Ed25519Key gateway = *crypto::Ed25519Key::Generate();
  std::unique_ptr<SecureLinks> links;
  std::unique_ptr<Viewer> viewer;
  std::string id, auth, session;

  World() {
    store = std::move(*Store::Open(":memory:"));
    links = std::move(*SecureLinks::New(options, "", gateway, *store,
                                        [](const std::string&) { return std::nullopt; }));
    ViewerLimits limits;
    limits.per_address = limits.per_message = 1 << 30;  // keep every path reachable
    viewer = std::make_unique<Viewer>(options, *links, *store, Viewer::Clock(), Viewer::Mailer(),
                                      limits);
    auto sender = *crypto::Ed25519Key::Generate();
    protect::SecureBuildInput in;
    in.signing = sender.Seed();
    in.signing.insert(in.signing.end(), sender.Public().begin(), sender.Public().end());
    in.reply_pub = *crypto::X25519PublicFromScalar(crypto::RandomOrDie(32));
    in.from = "alice@example.org";
    protect::SecurePayload p;
    p.subject = "s";
    p.body = "b";
    in.payload = p;
    in.recipients = {"carol@example.net"};
    in.hidden = {"erin@example.net"};
    in.gateways = {links->viewer_key()};
    auto built = protect::BuildSecureMessage(in);
    if (!built.ok()) __builtin_trap();
    id = built->message.id;
    auth = HexEncode(protect::LinkAuthenticator(built->link_key));
    if (!links->Keep(built->message).ok()) __builtin_trap();
    post("code", ToJSON(json::object{{"id", id}, {"auth", auth}, {"email", "carol@example.net"}}));
    auto v = ParseJSON(
        post("verify",
             ToJSON(json::object{
                 {"id", id}, {"auth", auth}, {"email", "carol@example.net"}, {"code", code()}}))
            .body);
    if (!v.ok() || !v->is_object()) __builtin_trap();
    session = std::string(v->as_object().at("session").as_string());
  }

  std::string code() {
    Request r;
    r.method = "GET";
    r.path = "/dev/viewer/code";
    r.query = {{"id", id}, {"email", "carol@example.net"}};
    auto v = ParseJSON(viewer->DevCode(r).body);
    if (!v.ok() || !v->is_object() || !v->as_object().contains("code")) return "000000";
    return std::string(v->as_object().at("code").as_string());
  }

  Response post(const std::string& route, std::string body) {
    Request r;
    r.method = "POST";
    r.path = r.target = "/view/api/" + route;
    r.body = std::move(body);
    return viewer->Handle(r);
  }

  std::string fill(std::string s) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@ID@", id},
                                      {"@AUTH@", auth},
                                      {"@SESSION@", session}}) {
      for (size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), value);
    }
    if (size_t at = s.find("@CODE@"); at != std::string::npos) s.replace(at, 6, code());
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size == 0) return 0;
  static const char* const kRoutes[] = {"start", "code", "verify", "reply", "file"};
  const std::string route = kRoutes[data[0] % 5];
  const std::string rest = w->fill(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  Response out;
  if (route == "file") {
    Request r;
    r.method = "GET";
    r.path = r.target = "/view/" + rest;
    out = w->viewer->Handle(r);
    if (out.status == 200 && out.body.empty()) __builtin_trap();
  } else {
    out = w->post(route, rest);
    auto v = ParseJSON(out.body);
    if (!v.ok() || !v->is_object()) __builtin_trap();
  }
  if (out.status >= 500) __builtin_trap();
  return 0;
}
