// Agents as Apps in the test's own process, each with a configuration folder of its own and its
// mailbox confirmed with the development node's code; and, for a whole suite, real mail peers
// with a development node in memory and a folder for the suite's files.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/core/app.h"
#include "app/core/publisher.h"
#include "app/node/node_client.h"
#include "base/json.h"
#include "devnode_fixture.h"
#include "mail_peers.h"

namespace e2e {

struct AppAgent {
  std::string home;
  std::string email;
  std::shared_ptr<corvane::app::App> app;
  // Points XDG_CONFIG_HOME at this agent's folder: an App reads it when it writes its files.
  void use() const { setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1); }
};

// A new App for `email` against `node`, set up with `passphrase` and its mailbox confirmed;
// failures are test failures.
inline AppAgent ConfirmedAppAgent(Devnode& node, const std::string& email,
                                  const std::string& passphrase, const std::string& display = "",
                                  const std::string& tag = "corvane-agent") {
  AppAgent a;
  a.home = TempDir(tag);
  a.email = email;
  a.use();
  a.app = corvane::app::App::New(node.base(), /*insecure=*/true);
  auto set = a.app->Setup("", passphrase, email, display);
  EXPECT_TRUE(set.ok()) << (set.ok() ? "" : set.error().text());
  auto sent = a.app->publisher().RequestVerification();
  EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().text());
  corvane::json::value code = node.Dev("/dev/codes?email=" + corvane::app::URLEscape(email));
  if (code.is_object()) {
    auto st = a.app->publisher().ConfirmVerification(
        std::string(code.as_object().at("code").as_string()));
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
  }
  return a;
}

// Mail peers, a development node in memory and a folder, held from a suite's SetUpTestSuite to
// its TearDownTestSuite.
struct SuitePeers {
  std::unique_ptr<MailPeers> peers;
  std::unique_ptr<Devnode> node;
  std::string dir;

  // Empty when everything started, else why not.
  std::string Start(MailPeersOptions options, const std::string& tag) {
    std::string why;
    peers = MailPeers::Start(std::move(options), &why);
    if (!peers) return why;
    node = Devnode::Start(DevnodeOptions::InMemory(), &why);
    if (!node) return why;
    dir = TempDir(tag);
    return "";
  }
  void Stop() {
    node.reset();
    peers.reset();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      dir.clear();
    }
  }
};

}  // namespace e2e
