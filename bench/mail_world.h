// What the mail benchmarks stand on: real Postfix and Dovecot (tests/e2e/mail_peers.h) and a
// development node in this process.
//   ProxyWorld: for the outgoing proxy's, Alice's and Bob's Apps with published keys and Alice's
//     proxy on a free loopback port relaying to Postfix's submission port (STARTTLS, AUTH); made
//     on first use, the peers stopped by their PIDs and the folders removed when the program ends.
//   BobsMailboxes: for the IMAP side's, three mailboxes (bob@, bob2@, bob3@) and the node.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/e2e/mail_peers.h"
#include "app/core/app.h"
#include "app/core/vault.h"
#include "app/outgoing/smtp_proxy.h"
#include "net/imap_client.h"
#include "net/smtp_client.h"
#include "running_node.h"

namespace corvane::bench {

inline constexpr char kAlice[] = "alice@example.test";
inline constexpr char kBob[] = "bob@example.test";

struct ProxyWorld {
  std::unique_ptr<RunningNode> node;
  std::unique_ptr<e2e::MailPeers> peers;
  std::string home;
  std::shared_ptr<app::App> alice, bob;
  std::shared_ptr<app::SMTPProxy> proxy;
  int proxy_port = 0;
};

namespace internal {
inline ProxyWorld*& TheProxyWorld() {
  static ProxyWorld* w = nullptr;
  return w;
}
inline void StopProxyWorld() {
  ProxyWorld* w = TheProxyWorld();
  if (!w) return;
  if (w->proxy) w->proxy->Close();
  w->peers.reset();
  w->node.reset();
  std::error_code ec;
  std::filesystem::remove_all(w->home, ec);
}
}  // namespace internal

// The one world of this program, made by the first call with `users` as the mailboxes (empty:
// Alice's and Bob's); `tag` names its temporary folder.
inline ProxyWorld& SharedProxyWorld(const char* tag, std::vector<e2e::MailUser> users = {}) {
  static ProxyWorld* made = [&] {
    auto* w = new ProxyWorld;
    internal::TheProxyWorld() = w;
    std::atexit(internal::StopProxyWorld);
    std::string why;
    e2e::MailPeersOptions po;
    po.users = std::move(users);
    w->peers = e2e::MailPeers::Start(po, &why);
    if (!w->peers) {
      std::fprintf(stderr, "mail peers: %s\n", why.c_str());
      std::abort();
    }
    setenv("SSL_CERT_FILE", w->peers->ca_file().c_str(), 1);
    w->node = StartNode();
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    w->home = e2e::TempDir(tag);
    auto make = [&](const char* email) {
      setenv("XDG_CONFIG_HOME", (w->home + "/" + email).c_str(), 1);
      auto a = app::App::New(w->node->base, true);
      if (auto st = a->Setup("", "bench passphrase", email, "Bench"); !st.ok()) {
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
  return *made;
}

// One session logged in as Alice: straight to Postfix (STARTTLS) or to the proxy (loopback,
// plain). Aborts when it cannot be had.
inline std::unique_ptr<net::SMTPClient> AliceSession(ProxyWorld& w, bool via_proxy,
                                                     std::chrono::seconds timeout) {
  auto c = net::SMTPClient::Dial("127.0.0.1", via_proxy ? w.proxy_port : w.peers->submission_port(),
                                 false, timeout);
  if (!c.ok() || !(*c)->Hello().ok()) std::abort();
  if (!via_proxy && !(*c)->StartTLS().ok()) std::abort();
  if (!(*c)->AuthPlain(kAlice, w.peers->password(kAlice)).ok()) std::abort();
  return std::move(*c);
}

// Dovecot's TLS port as the IMAP client dials it, trusting the peers' CA.
inline net::IMAPDialOptions IMAPSOf(const e2e::MailPeers& peers) {
  net::IMAPDialOptions o;
  o.host = "127.0.0.1";
  o.port = static_cast<uint16_t>(peers.imaps_port());
  o.ca_file = peers.ca_file();
  return o;
}

struct Mailboxes {
  std::unique_ptr<e2e::MailPeers> peers;
  std::unique_ptr<RunningNode> node;
};

// bob@, bob2@ and bob3@example.test ("bob-pw", ...) with the node; aborts when the peers do
// not start. `fold_long_lines` as MailPeersOptions has it.
inline Mailboxes BobsMailboxes(bool fold_long_lines = true) {
  Mailboxes m;
  std::string why;
  e2e::MailPeersOptions po;
  po.users = {{"bob@example.test", "bob-pw"}, {"bob2@example.test", "bob2-pw"},
              {"bob3@example.test", "bob3-pw"}};
  po.fold_long_lines = fold_long_lines;
  m.peers = e2e::MailPeers::Start(po, &why);
  if (!m.peers) {
    std::fprintf(stderr, "mail peers: %s\n", why.c_str());
    std::abort();
  }
  m.node = StartNode();
  return m;
}

}  // namespace corvane::bench
