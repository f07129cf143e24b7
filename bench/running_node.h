// A development node in the benchmark's own process: in memory, TLS on a free loopback port,
// four server threads. Stopped when the object goes.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/familiar.h"
#include "app/core/publisher.h"
#include "app/node/node_client.h"
#include "base/json.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/node.h"
#include "devnode/store.h"
#include "devnode/tls_cert.h"

namespace corvane::bench {

struct RunningNode {
  std::unique_ptr<devnode::Node> node;
  std::unique_ptr<devnode::HTTPServer> server;
  std::thread thread;
  std::string base;  // https://127.0.0.1:PORT

  ~RunningNode() {
    if (server) server->Stop();
    if (thread.joinable()) thread.join();
  }
};

// Aborts when the node cannot be made: a benchmark without its node measures nothing.
inline std::unique_ptr<RunningNode> StartNode() {
  auto r = std::make_unique<RunningNode>();
  devnode::Options o;
  o.port = 0;
  o.memory = true;
  auto store = devnode::Store::Open(":memory:");
  auto keys = devnode::LoadDevKeys(devnode::DefaultDevKeysDir());
  if (!store.ok() || !keys.ok()) std::abort();
  auto node = devnode::Node::New(o, "", std::move(*keys), std::move(*store));
  if (!node.ok()) std::abort();
  r->node = std::move(*node);
  devnode::ServerOptions so;
  so.port = 0;
  so.tls = true;
  so.threads = 4;
  auto cert = devnode::MakeSelfSignedCertificate();
  if (!cert) std::abort();
  so.cert_pem = cert->cert_pem;
  so.key_pem = cert->key_pem;
  devnode::Node* n = r->node.get();
  auto server =
      devnode::HTTPServer::Start(so, [n](const devnode::Request& q) { return n->Handle(q); });
  if (!server.ok()) std::abort();
  r->server = std::move(*server);
  r->base = "https://127.0.0.1:" + std::to_string(r->server->port());
  r->thread = std::thread([s = r->server.get()] { s->Run(false); });
  return r;
}

// An agent in this process, set up for `email` with its mailbox confirmed through the node's
// development codes, in a new temporary data folder (added to `homes`, for the caller to
// remove). Aborts, saying why, when any step fails.
inline std::shared_ptr<app::App> ConfirmedAgent(const RunningNode& node, const std::string& email,
                                                std::vector<std::string>& homes) {
  auto fail = [&](const char* step) {
    std::fprintf(stderr, "bench agent %s: %s failed\n", email.c_str(), step);
    std::abort();
  };
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) fail("the temporary folder");
  homes.push_back(tmpl);
  setenv("XDG_CONFIG_HOME", tmpl.c_str(), 1);
  auto a = app::App::New(node.base, true);
  a->stores().SetFamiliar(std::make_shared<app::Familiar>());
  if (!a->Setup("", "bench passphrase", email, "").ok()) fail("setup");
  if (!a->publisher().RequestVerification().ok()) fail("the verification request");
  json::value code;
  app::NodeClient client(node.base, true);
  if (!client.fetch("/dev/codes?email=" + app::URLEscape(email), false, &code).ok())
    fail("the code");
  if (!a->publisher()
           .ConfirmVerification(std::string(code.as_object().at("code").as_string()))
           .ok())
    fail("the confirmation");
  return a;
}

}  // namespace corvane::bench
