// A binding saved in the vault but never published (the program ended between the two, here a
// node that refuses the first publication) is published at the next unlock; a key the network
// holds that this computer does not know is left alone.
#include <gtest/gtest.h>

#include <thread>

#include "agent_fixture.h"
#include "app/node/node_client.h"
#include "devnode_fixture.h"

namespace {

using corvane::json::object;

constexpr char kPass[] = "correct horse battery";
constexpr char kEmail[] = "ann@example.org";

std::string Text(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

class PublicationRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
    ASSERT_TRUE(node_) << why;
  }
  // The address of the binding the network holds for kEmail, or "".
  std::string published() {
    auto v = node_->Dev(std::string("/api/protect/identity?email=") + kEmail);
    if (!v.is_object() || !v.as_object().contains("identity")) return "";
    const auto& id = v.as_object().at("identity");
    if (!id.is_object() || !id.as_object().contains("binding")) return "";
    return Text(id.as_object().at("binding").as_object(), "address");
  }
  // Waits (a hang guard, not a measurement) until `done` holds.
  template <typename F>
  bool eventually(F done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The kinds of the identity alerts the status shows, joined by commas.
  static std::string AlertKinds(e2e::Agent& a) {
    object s = a.status();
    std::string out;
    if (!s.contains("alerts")) return out;
    for (const auto& v : s.at("alerts").as_array()) {
      out += (out.empty() ? "" : ",") + Text(v.as_object(), "kind");
    }
    return out;
  }
  void RefuseNextPublication() {
    node_->SetFaults(object{{"busy", 1}, {"busy_path", "/api/protect/publish"}});
  }
  void relock(e2e::Agent& a) {
    ASSERT_FALSE(a.call("/api/lock", "POST").contains("error"));
    object u = a.post("/api/unlock", {{"passphrase", kPass}});
    ASSERT_FALSE(u.contains("error")) << Text(u, "error");
  }
  std::unique_ptr<e2e::Devnode> node_;
};

TEST_F(PublicationRepair, SetupAndReplacementReachTheNetworkAtTheNextUnlock) {
  e2e::Agent agent(node_->base(), "publication-repair");
  ASSERT_TRUE(agent.started()) << agent.err();

  RefuseNextPublication();
  object setup = agent.post("/api/setup", {{"email", kEmail}, {"display", "Ann"},
                                           {"passphrase", kPass}, {"phrase", ""}});
  ASSERT_FALSE(setup.contains("error")) << Text(setup, "error");
  EXPECT_NE(Text(setup, "warning"), "");  // saved, not published
  EXPECT_EQ(published(), "");
  const std::string first = Text(agent.status(), "address");
  relock(agent);
  EXPECT_TRUE(eventually([&] { return published() == first; })) << agent.err();

  // A replacement that never reached the network: it holds one of this vault's past keys.
  RefuseNextPublication();
  object replaced = agent.post("/api/replace-key", {{"passphrase", kPass}});
  ASSERT_FALSE(replaced.contains("error")) << Text(replaced, "error");
  EXPECT_NE(Text(replaced, "warning"), "");
  const std::string second = Text(agent.status(), "address");
  ASSERT_NE(second, first);
  EXPECT_EQ(published(), first);
  // Meanwhile the network lists the account's own previous key: said as such, never as a key
  // someone else published.
  EXPECT_TRUE(eventually([&] { return AlertKinds(agent) == "unpublished"; }))
      << corvane::ToJSON(agent.status());
  relock(agent);
  EXPECT_TRUE(eventually([&] { return published() == second; })) << agent.err();
  EXPECT_TRUE(eventually([&] { return AlertKinds(agent).empty(); }))
      << corvane::ToJSON(agent.status());
}

TEST_F(PublicationRepair, AKeyFromAnotherComputerIsLeftAlone) {
  e2e::Agent here(node_->base(), "publication-here");
  e2e::Agent elsewhere(node_->base(), "publication-elsewhere");
  ASSERT_TRUE(here.started()) << here.err();
  ASSERT_TRUE(elsewhere.started()) << elsewhere.err();
  ASSERT_FALSE(here.post("/api/setup", {{"email", kEmail}, {"display", "Ann"},
                                        {"passphrase", kPass}, {"phrase", ""}})
                   .contains("error"));
  // The other computer publishes a key this one has never seen.
  ASSERT_FALSE(elsewhere.post("/api/setup", {{"email", kEmail}, {"display", "Ann"},
                                             {"passphrase", kPass}, {"phrase", ""}})
                   .contains("error"));
  const std::string theirs = Text(elsewhere.status(), "address");
  ASSERT_EQ(published(), theirs);
  relock(here);
  EXPECT_TRUE(eventually([&] {
    return here.err().find("the network holds a key this computer does not know") !=
           std::string::npos;
  })) << here.err();
  EXPECT_EQ(published(), theirs);
}

}  // namespace
