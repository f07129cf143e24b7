/*
 * Builds the development node and passes each request to the component that answers it. New loads
 * the node's keys, signs the gateway entries, creates the parts that can fail and fills the route
 * tables last. Handle calls route, which splits by path: version, viewer, loopback-only
 * development endpoints, and the API, where injected faults come before the exact-path tables.
 * Answers return through Handle, which repairs JSON bodies that are not valid UTF-8. Route
 * handlers capture the Node's address, so the object must stay where it was built.
 */
#include "devnode/node.h"

#include <cstdlib>

#include "app/node/gateway_trust.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/log.h"
#include "base/time.h"
#include "devnode/answers.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.0.0"
#endif

namespace corvane::devnode {
namespace {

constexpr std::string_view kPairPrefix = "/api/protect/pair/";

// The signature covers the gateway key, the domain and the timestamp. An empty shown_domain leaves
// the entry consistent; any other text replaces the domain after signing, so the signature no
// longer matches what the entry shows.
json::value SignedAuth(const crypto::Ed25519Key& issuer, ByteView gateway, std::string domain,
                       int64_t ts, std::string shown_domain = "") {
  app::GatewayAuth a;
  a.gateway_pub.assign(gateway.begin(), gateway.end());
  a.domain = std::move(domain);
  a.issuer_pub = issuer.Public();
  a.ts_nano = ts;
  a.signature = issuer.Sign(app::GatewayAuthSignable(a.gateway_pub, a.domain, a.ts_nano));
  if (!shown_domain.empty()) a.domain = shown_domain;  // a forged entry: not what was signed
  return a.ToJSON();
}

Response LoopbackOnly() { return ErrorResponse(403, "development endpoints answer loopback only"); }

}  // namespace

// Members are initialised in the order the class declares them, whatever order is written here.
// codes_, for example, is given gateway_, bindings_ and *store_, so moving those declarations
// below it would hand out members not yet constructed. The store pointer must not be null, since
// it is dereferenced here.
Node::Node(const Options& options, DevKeys keys, crypto::Ed25519Key gateway,
           crypto::Ed25519Key checkpoint, std::unique_ptr<Store> store)
    : options_(options),
      keys_(std::move(keys)),
      gateway_(std::move(gateway)),
      checkpoint_(std::move(checkpoint)),
      store_(std::move(store)),
      bindings_(*store_, orgs_),
      codes_(options_, gateway_, bindings_, *store_),
      attestations_(*store_, faults_),
      epochs_(keys_, checkpoint_, *store_),
      pairing_([this](const std::string& email) { return bindings_.PublishedAddress(email); }) {}

// A destructor's body runs before its members are destroyed, so epochs stop while the store and
// the keys they use still exist.
Node::~Node() { StopEpochs(); }

// A constructor cannot return a Result, so the steps that may fail run here. The unique_ptr frees
// a half-built node on an early return.
Result<std::unique_ptr<Node>> Node::New(const Options& options, const std::string& data_dir,
                                        DevKeys keys, std::unique_ptr<Store> store) {
  // SignGatewayAuthorisations takes an index modulo the number of validators and reads element 0,
  // so an empty set would divide by zero or read out of range.
  if (keys.validators.empty()) return Error("the development network needs validators");
  auto gateway = LoadOrMakeNodeKey(data_dir.empty() ? "" : data_dir + "/gateway.seed");
  if (!gateway.ok()) return gateway.error();
  auto checkpoint = LoadOrMakeNodeKey(data_dir.empty() ? "" : data_dir + "/checkpoint.seed");
  if (!checkpoint.ok()) return checkpoint.error();
  std::unique_ptr<Node> node(new Node(options, std::move(keys), std::move(*gateway),
                                      std::move(*checkpoint), std::move(store)));
  node->SignGatewayAuthorisations();
  // The callback below keeps this pointer. It stays valid when the unique_ptr is returned, because
  // only the pointer moves and not the Node on the heap.
  Node* n = node.get();
  auto secure = SecureLinks::New(
      options, data_dir, n->gateway_, *n->store_,
      [n](const std::string& email) { return n->bindings_.PublishedAddress(email); });
  if (!secure.ok()) return secure.error();
  node->secure_ = std::move(*secure);
  // The viewer is given *secure_, so it can only be made once that is set. It is declared after
  // secure_ in the class and is therefore destroyed first.
  node->viewer_ = std::make_unique<Viewer>(options, *n->secure_, *n->store_);
  if (!options.orgs_file.empty()) {
    auto orgs = Orgs::Load(options.orgs_file, n->gateway_, n->keys_);
    if (!orgs.ok()) return orgs.error();
    // This assigns into the existing member, the same object that bindings_ was given at
    // construction.
    node->orgs_ = std::move(*orgs);
  }
  node->AddRoutes();
  return node;
}

void Node::SignGatewayAuthorisations() {
  const int64_t now = NowUnixNano();
  size_t i = 0;
  for (const auto& domain : options_.gateway_domains) {
    // Validators take turns as issuers: with 3 validators and 4 domains the indexes are 0, 1, 2
    // and 0.
    const auto& validator = keys_.validators[i++ % keys_.validators.size()];
    gateway_auths_.push_back(SignedAuth(validator, gateway_.Public(), domain, now));
  }
  // Two entries no agent may accept, for tests of the agent's checks: one signed by a key
  // outside the validator set, one whose domain differs from what was signed.
  const crypto::Ed25519Key outsider = ThrowAwayKey();
  // Only the public halves of these keys go into the entries; the key objects end with this
  // function.
  const crypto::Ed25519Key rogue1 = ThrowAwayKey();
  const crypto::Ed25519Key rogue2 = ThrowAwayKey();
  forged_auths_.push_back(SignedAuth(outsider, rogue1.Public(), "example.org", now));
  // The issuer is a real validator here, but the text signed is "example.org" and the text shown
  // has a trailing space, so only a check of the signature over the exact shown domain catches it.
  forged_auths_.push_back(
      SignedAuth(keys_.validators[0], rogue2.Public(), "example.org", now, "example.org "));
}

void Node::AddRoutes() {
  get_routes_ = {
      {"/api/protect/identity", [this](const Request& r) { return bindings_.Identity(r); }},
      {"/api/protect/attestation",
       [this](const Request& r) { return attestations_.Attestation(r); }},
      {"/api/protect/anchor", [this](const Request& r) { return attestations_.Anchor(r); }},
      {"/api/protect/gateways", [this](const Request&) { return gateways(); }},
      {"/api/protect/org", [this](const Request& r) { return orgs_.Get(r); }},
  };
  // Both device paths share one handler, and the flag is true for the revoke path.
  post_routes_ = {
      {"/api/protect/publish", [this](const json::value& b) { return bindings_.Publish(b); }},
      {"/api/protect/verify", [this](const json::value& b) { return codes_.Verify(b); }},
      {"/api/protect/attest", [this](const json::value& b) { return attestations_.Attest(b); }},
      {"/api/protect/escrow", [this](const json::value& b) { return bindings_.Escrow(b); }},
      {"/api/protect/device", [this](const json::value& b) { return bindings_.Device(b, false); }},
      {"/api/protect/device/revoke",
       [this](const json::value& b) { return bindings_.Device(b, true); }},
  };
  // The method is part of the key, so one path can serve several methods, as /dev/faults does for
  // GET and POST.
  dev_routes_ = {
      {{"GET", "/dev/codes"}, [this](const Request& r) { return codes_.DevCode(r); }},
      {{"GET", "/dev/faults"}, [this](const Request& r) { return faults_.Handle(r); }},
      {{"POST", "/dev/faults"}, [this](const Request& r) { return faults_.Handle(r); }},
      {{"POST", "/dev/close-epoch"}, [this](const Request&) { return epochs_.DevClose(); }},
      {{"GET", "/dev/info"}, [this](const Request&) { return DevInfo(); }},
      {{"GET", "/dev/blob"},
       [](const Request& r) {
         // A JSON string of exactly `bytes` bytes, to try an agent's answer limit.
         const std::string n = r.Query("bytes");
         char* end = nullptr;
         unsigned long long size = std::strtoull(n.c_str(), &end, 10);
         // The end check refuses trailing text such as "12x". A value of "-1" wraps to a huge
         // number, which the upper limit refuses. The limit 64 << 20 is 67108864, and the minimum
         // of 2 leaves room for the quotes.
         if (n.empty() || *end != '\0' || size < 2 || size > (64ull << 20)) {
           return ErrorResponse(400, "give ?bytes= from 2 to 67108864");
         }
         Response out;
         out.body.reserve(size);
         out.body.push_back('"');
         // The two quotes count towards the size: bytes=5 gives a quote, three letters and a
         // quote.
         out.body.append(size - 2, 'a');
         out.body.push_back('"');
         return out;
       }},
      {{"GET", "/dev/echo"},
       [](const Request& r) {
         // The query as this node decoded it, to check a client's escaping.
         json::object q;
         for (const auto& [k, v] : r.query) q[k] = v;
         json::object o;
         o["query"] = std::move(q);
         o["target"] = r.target;
         return JSONAnswer(o);
       }},
  };
}

Response Node::version() const {
  json::object o;
  o["desktop"] = options_.desktop_version.empty() ? CORVANE_VERSION : options_.desktop_version;
  o["node"] = CORVANE_VERSION;
  return JSONAnswer(o);
}

Response Node::gateways() const {
  const Faults f = faults_.Get();
  json::object o;
  // drop_gateways wins over bad_gateways: it empties both lists, while bad_gateways alone adds the
  // forged entries beside the genuine ones.
  o["gateways"] = f.drop_gateways ? json::array() : gateway_auths_;
  o["more_gateways"] = f.bad_gateways && !f.drop_gateways ? forged_auths_ : json::array();
  return JSONAnswer(o);
}

Response Node::DevInfo() const {
  json::object o;
  o["gateway_pub"] = Base64Encode(gateway_.Public());
  json::array validators;
  for (const auto& v : keys_.validators) validators.push_back(json::value(KeyID(v)));
  o["validators"] = std::move(validators);
  o["checkpoint_id"] = KeyID(checkpoint_);
  json::array forged;
  // Listing the forged keys lets a test recognise them among the entries an agent received.
  for (const auto& f : forged_auths_) forged.push_back(f.as_object().at("gateway_pub"));
  o["forged_gateway_pubs"] = std::move(forged);
  return JSONAnswer(o);
}

Response Node::Handle(const Request& r) {
  Response out = route(r);
  // Texts that echo a request (a path, a query value) may carry bytes that are not UTF-8; an
  // answer that says it is JSON must still be JSON.
  if (out.content_type == "application/json" && !ValidUTF8(out.body))
    out.body = RepairUTF8(out.body);
  return out;
}

Response Node::route(const Request& r) {
  if (options_.verbose) LogInfo("devnode: request", {{"method", r.method}, {"path", r.path}});
  if (r.path == "/version.json") {
    if (r.method != "GET") return ErrorResponse(405, "use GET for " + r.path);
    return version();
  }
  if (r.path.starts_with("/view/")) return viewer_->Handle(r);
  // This path and "/dev/secure/" must be tested before the general "/dev/" prefix, whose table
  // does not hold them and would answer 404. Neither passes through dev, so each makes the
  // loopback check itself.
  if (r.path == "/dev/viewer/code") {
    if (!r.loopback_peer) return LoopbackOnly();
    if (r.method != "GET") return ErrorResponse(405, "use GET for " + r.path);
    return viewer_->DevCode(r);
  }
  if (r.path.starts_with("/dev/secure/")) {
    if (!r.loopback_peer) return LoopbackOnly();
    return secure_->Handle(r);
  }
  if (r.path.starts_with("/dev/")) return dev(r);
  if (r.path.starts_with("/api/")) return api(r);
  return ErrorResponse(404, "no such endpoint: " + r.path);
}

Response Node::dev(const Request& r) {
  if (!r.loopback_peer) return LoopbackOnly();
  // A known path with the wrong method misses the pair and gets 404, unlike the 405 given for
  // /version.json.
  auto route = dev_routes_.find(std::make_pair(r.method, r.path));
  if (route == dev_routes_.end()) return ErrorResponse(404, "no such endpoint: " + r.path);
  return route->second(r);
}

Response Node::api(const Request& r) {
  // Faults are asked for before routing, so an injected answer returns before a handler runs or
  // the body is parsed.
  FaultSwitches::Injected injected = faults_.Inject(r);
  if (injected.answer) return std::move(*injected.answer);

  Response out;
  // This prefix is taken before the split by method, so secure_ receives requests of any method.
  if (r.path.starts_with("/api/protect/secure/")) {
    out = secure_->Handle(r);
  } else if (r.method == "GET") {
    auto route = get_routes_.find(r.path);
    out = route != get_routes_.end() ? route->second(r)
                                     : ErrorResponse(404, "no such endpoint: GET " + r.path);
  } else if (r.method == "POST") {
    // The body is read before the route: a request that is not a JSON object is refused as such.
    auto body = ParseJSON(r.body);
    if (!body.ok()) {
      out = ErrorResponse(400, "the request is not valid JSON: " + body.error().text());
    } else if (!body->is_object()) {
      out = ErrorResponse(400, "the request must be a JSON object");
    } else if (auto route = post_routes_.find(r.path); route != post_routes_.end()) {
      out = route->second(*body);
    } else if (r.path.starts_with(kPairPrefix)) {
      // Pairing paths carry a variable tail and are tried after the exact routes; for
      // "/api/protect/pair/x" the handler gets "x".
      out = pairing_.Handle(r.path.substr(kPairPrefix.size()), *body, NowUnixNano());
    } else {
      out = ErrorResponse(404, "no such endpoint: POST " + r.path);
    }
  } else {
    out = ErrorResponse(405, "use GET or POST");
  }
  // Set after the branches join, so error answers such as 404 and 405 are delayed like the
  // successful ones.
  out.delay = injected.delay;
  return out;
}

}  // namespace corvane::devnode
