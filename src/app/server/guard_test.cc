// The guard in front of every route of the table: without this run's token, from a foreign Host
// or from a foreign page, no route is reached, whatever the method.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/server/server.h"
#include "app/server/local_client.h"
#include "app/server/session.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

class GuardTest : public test::OfflineAppTest {
 protected:
  void SetUp() override {
    test::OfflineAppTest::SetUp();
    server_ = std::make_unique<Server>(app_, NewSessionToken());
    auto base = server_->Start(0);
    ASSERT_TRUE(base.ok()) << base.error().text();
    port_ = std::atoi(base->c_str() + base->rfind(':') + 1);
  }
  void TearDown() override {
    if (server_) (void)server_->Stop();
    server_.reset();
    test::OfflineAppTest::TearDown();
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(GuardTest, EveryRouteRefusesWithoutTokenHostOrOrigin) {
  const std::vector<std::string> paths = server_->RoutePaths();
  // The table is the real one: these are among its routes; the handshake is not.
  for (const char* known : {"/api/status", "/api/setup", "/api/unlock", "/api/protect",
                            "/api/check", "/api/quit", "/api/session/code"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), known), paths.end()) << known;
  }
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "/api/session"), paths.end());

  const std::string t = server_->Token();
  const std::string refused = "only this application's own page may use this\n";
  const std::string cross = "cross-origin requests are not accepted\n";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* what;
    Headers headers;
    std::string body;
  } refusals[] = {
      {"no token", {}, refused},
      {"another token", {{"X-Corvane", std::string(64, 'a')}}, refused},
      {"a token cut short", {{"X-Corvane", t.substr(0, 63)}}, refused},
      {"a foreign host", {{"X-Corvane", t}, {"Host", "attacker.example:" + std::to_string(port_)}},
       refused},
      {"a foreign page", {{"X-Corvane", t}, {"Origin", "http://attacker.example"}}, cross},
  };
  for (const std::string& path : paths) {
    for (const char* method : {"GET", "POST"}) {
      for (const auto& r : refusals) {
        SCOPED_TRACE(std::string(method) + " " + path + ": " + r.what);
        Headers h = r.headers;
        h.push_back({"Content-Type", "application/json"});
        auto a = LocalRequest(port_, method, path, h, R"({"email":"eve@example.org"})",
                              std::chrono::seconds(20), 1 << 20);
        ASSERT_TRUE(a.ok()) << a.error().text();
        EXPECT_EQ(a->status, 403);
        EXPECT_EQ(a->body, r.body);
      }
    }
  }
  // Nothing was reached: no quit, no identity, and the guarded status still answers.
  EXPECT_FALSE(server_->QuitChan().Raised());
  auto st = LocalRequest(port_, "GET", "/api/status", {{"X-Corvane", t}}, "",
                         std::chrono::seconds(20), 1 << 20);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(st->body.rfind(R"({"app":"corvane","set_up":false,)", 0), 0u) << st->body;
}

}  // namespace
}  // namespace corvane::app
