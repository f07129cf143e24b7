// A development node in the benchmark's own process: in memory, TLS on a free loopback port,
// four server threads. Stopped when the object goes.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/node.h"
#include "devnode/store.h"
#include "devnode/tls_cert.h"

namespace corvane::bench {

struct RunningNode {
  std::unique_ptr<devnode::Node> node;
  std::unique_ptr<devnode::HttpServer> server;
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
      devnode::HttpServer::Start(so, [n](const devnode::Request& q) { return n->Handle(q); });
  if (!server.ok()) std::abort();
  r->server = std::move(*server);
  r->base = "https://127.0.0.1:" + std::to_string(r->server->port());
  r->thread = std::thread([s = r->server.get()] { s->Run(false); });
  return r;
}

}  // namespace corvane::bench
