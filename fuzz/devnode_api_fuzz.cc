// The development node's API as a client may call it: a run of requests to the whole node (its
// routing, identities and codes, attestations and anchors, epochs, organisations, device
// pairing, secure links and the viewer), in this process over one in-memory store.
//
// Input: requests separated by NUL bytes, each "METHOD TARGET" on its first line and the body
// after it. "@BINDING@", "@EMAIL@", "@ADDRESS@", "@MESSAGE@" and "@ID@" stand for a signed
// identity and a secure message sealed for this node's gateway, so that seeds reach past the
// signature checks. CORVANE_FUZZ_TRACE=1 prints each answer. Every answer is a 2xx-4xx (or the 502 and 503 of a fault switch) and a JSON
// answer is one object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "devnode/dev_keys.h"
#include "devnode/node.h"
#include "devnode/store.h"
#include "protect/email.h"
#include "protect/hash.h"
#include "protect/identity.h"
#include "protect/secure_build.h"
#include "protect/secure_message.h"

namespace {

using namespace corvane;
using namespace corvane::devnode;

struct World {
  std::unique_ptr<Node> node;
  std::string binding, email = "ann@example.org", address, message, id;

  World() {
    SetLogLevel(LogLevel::kWarning);  // no log line per request
    Options options;
    options.memory = true;
    auto keys = LoadDevKeys(DefaultDevKeysDir());
    if (!keys.ok()) __builtin_trap();
    auto made = Node::New(options, "", std::move(*keys), std::move(*Store::Open(":memory:")));
    if (!made.ok()) __builtin_trap();
    node = std::move(*made);

    auto key = *crypto::Ed25519Key::Generate();
    protect::Binding b;
    b.email = email;
    b.address = address = HexEncode(protect::HashKey(key.Public()));
    b.display = "Ann";
    b.ed_pub = key.Public();
    b.enc_pub = *crypto::X25519PublicFromScalar(crypto::RandomOrDie(32));
    b.ts_nano = NowUnixNano();
    b.signature = key.Sign(
        protect::BindingSignable(b.email, b.address, b.display, b.ed_pub, b.enc_pub, b.ts_nano));
    binding = ToJSON(b.ToJSON());

    auto gateways = ParseJSON(call("GET", "/api/protect/secure/gateways", "").body);
    if (!gateways.ok()) __builtin_trap();
    auto viewer_key =
        protect::ViewerKey::FromJSON(gateways->as_object().at("gateways").as_array().at(0));
    if (!viewer_key.ok()) __builtin_trap();
    protect::SecureBuildInput in;
    in.signing = key.Seed();
    in.signing.insert(in.signing.end(), key.Public().begin(), key.Public().end());
    in.reply_pub = b.enc_pub;
    in.from = email;
    in.payload = protect::SecurePayload{};
    in.payload->subject = "s";
    in.payload->body = "b";
    in.recipients = {"carol@example.net"};
    in.gateways = {*viewer_key};
    auto built = protect::BuildSecureMessage(in);
    if (!built.ok()) __builtin_trap();
    message = ToJSON(built->message.ToJSON());
    id = built->message.id;
  }

  Response call(std::string method, std::string target, std::string body) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    const size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = ParseQuery(std::string_view(r.target).substr(q + 1));
    r.headers["content-type"] = "application/json";
    r.body = std::move(body);
    r.loopback_peer = true;
    return node->Handle(r);
  }

  std::string fill(std::string s) const {
    for (const auto& [mark, value] : {std::pair<std::string_view, const std::string&>{"@BINDING@", binding},
                                      {"@EMAIL@", email},
                                      {"@ADDRESS@", address},
                                      {"@MESSAGE@", message},
                                      {"@ID@", id}}) {
      for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + value.size()))
        s.replace(at, mark.size(), value);
    }
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  w->call("POST", "/dev/faults", R"({"reset":true})");
  for (int n = 0; !input.empty() && n < 16; ++n) {
    const size_t end = input.find('\0');
    std::string_view one = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    const size_t line_end = one.find('\n');
    const std::string_view line = one.substr(0, line_end);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string target = w->fill(std::string(line.substr(space + 1)));
    // Blobs of up to 64 MiB on request say nothing about the node's code.
    if (target.starts_with("/dev/blob")) continue;
    Response out = w->call(std::string(line.substr(0, space)), target,
                           line_end == std::string_view::npos
                               ? std::string()
                               : w->fill(std::string(one.substr(line_end + 1))));
    if (std::getenv("CORVANE_FUZZ_TRACE"))
      std::fprintf(stderr, "%s -> %d %s %.200s\n", target.c_str(), out.status,
                   out.content_type.c_str(), out.body.c_str());
    if (out.status < 200 || out.status == 500 || out.status > 503) __builtin_trap();
    if (out.content_type == "application/json") {
      auto v = ParseJSON(out.body);
      if (!v.ok() || !v->is_object()) __builtin_trap();
    }
  }
  return 0;
}
