// The identity's life cycle through the agent's local API against a real development node: set
// up, publication, mailbox verification, key replacement, lock and unlock, restore; and identity
// look-ups of records the node serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent_fixture.h"
#include "app/core/app.h"
#include "app/core/devices.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/core/publisher.h"
#include "app/node/node_client.h"
#include "app/server/session.h"
#include "base/encoding.h"
#include "base/file.h"
#include "devnode_fixture.h"
#include "process.h"

namespace {

using corvane::json::object;
using corvane::json::value;

std::string Text(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}
bool Flag(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

using Agent = e2e::Agent;

class CoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
    ASSERT_TRUE(node_) << why;
  }

  object lookup(const std::string& email) {
    auto v = node_->Dev("/api/protect/identity?email=" + corvane::app::URLEscape(email));
    return v.is_object() ? v.as_object() : object{};
  }
  std::string code(const std::string& email) {
    auto v = node_->Dev("/dev/codes?email=" + corvane::app::URLEscape(email));
    return v.is_object() ? Text(v.as_object(), "code") : "";
  }

  std::unique_ptr<e2e::Devnode> node_;
};

constexpr char kPass[] = "correct horse battery";

TEST_F(CoreE2E, LifeCycle) {
  Agent agent(node_->base());
  ASSERT_TRUE(agent.started()) << agent.err();

  object st = agent.status();
  EXPECT_EQ(Text(st, "app"), "corvane");
  EXPECT_FALSE(Flag(st, "set_up"));
  EXPECT_FALSE(st.contains("address"));
  EXPECT_EQ(Text(agent.call("/api/setup"), "error"), "method not allowed");

  // Set up with a new phrase: the binding is published and found by the node.
  object setup = agent.post(
      "/api/setup",
      {{"Email", " Ann@Example.org "}, {"display", "Ann"}, {"PASSPHRASE", kPass}, {"phrase", ""}});
  ASSERT_FALSE(setup.contains("error")) << Text(setup, "error");
  EXPECT_FALSE(setup.contains("warning")) << Text(setup, "warning");
  const std::string phrase1 = Text(setup, "phrase");
  ASSERT_TRUE(corvane::app::CheckPhrase(phrase1).ok()) << phrase1;

  object id = lookup("ann@example.org");
  ASSERT_TRUE(Flag(id, "found"));
  const object& binding = id.at("identity").at("binding").as_object();
  auto ed_pub = corvane::Base64Decode(Text(binding, "ed_pub"));
  ASSERT_TRUE(ed_pub.ok());
  auto digest = corvane::crypto::SHA512(*ed_pub);
  const std::string address1 = corvane::HexEncode(corvane::ByteView(digest.data(), 32));
  EXPECT_EQ(Text(binding, "address"), address1);
  EXPECT_EQ(Text(binding, "email"), "ann@example.org");
  EXPECT_EQ(address1, corvane::app::DeriveKeys(phrase1)->address);

  st = agent.status();
  EXPECT_TRUE(Flag(st, "set_up"));
  EXPECT_TRUE(Flag(st, "unlocked"));
  EXPECT_EQ(Text(st, "email"), "ann@example.org");
  EXPECT_EQ(Text(st, "display"), "Ann");
  EXPECT_EQ(Text(st, "address"), address1);
  EXPECT_FALSE(Flag(st, "verified"));

  // Mailbox verification: a wrong code is the node's refusal, the right one verifies.
  object req = agent.call("/api/verify/request");
  ASSERT_TRUE(Flag(req, "sent")) << Text(req, "error");
  EXPECT_GT(req.at("minutes").as_int64(), 0);
  const std::string c = code("ann@example.org");
  ASSERT_FALSE(c.empty());
  object wrong = agent.post("/api/verify/confirm", {{"code", c == "000000" ? "111111" : "000000"}});
  EXPECT_EQ(Text(wrong, "error"), "that code is not right; check it and try again (4 tries left)");
  object ok = agent.post("/api/verify/confirm", {{"code", c}});
  ASSERT_TRUE(Flag(ok, "verified")) << Text(ok, "error");
  EXPECT_TRUE(Flag(agent.status(), "verified"));

  // Key replacement: a new phrase, the old key listed as an earlier key, unverified again.
  object replaced = agent.post("/api/replace-key", {{"passphrase", kPass}});
  ASSERT_FALSE(replaced.contains("error")) << Text(replaced, "error");
  EXPECT_FALSE(replaced.contains("warning"));
  EXPECT_TRUE(Flag(replaced, "confirm_mailbox"));
  const std::string phrase2 = Text(replaced, "phrase");
  EXPECT_NE(phrase2, phrase1);
  const std::string address2 = corvane::app::DeriveKeys(phrase2)->address;
  st = agent.status();
  EXPECT_EQ(Text(st, "address"), address2);
  EXPECT_FALSE(Flag(st, "verified"));
  id = lookup("ann@example.org");
  EXPECT_EQ(Text(id.at("identity").at("binding").as_object(), "address"), address2);
  ASSERT_TRUE(id.at("identity").as_object().contains("previous_keys"));
  const auto& prev = id.at("identity").at("previous_keys").as_array();
  ASSERT_EQ(prev.size(), 1u);
  EXPECT_EQ(Text(prev[0].as_object(), "address"), address1);

  // Lock: the identity is still shown.
  EXPECT_TRUE(Flag(agent.call("/api/lock"), "ok"));
  EXPECT_TRUE(Flag(agent.call("/api/lock", "POST"), "ok"));
  st = agent.status();
  EXPECT_FALSE(Flag(st, "unlocked"));
  EXPECT_EQ(Text(st, "email"), "ann@example.org");
  EXPECT_EQ(Text(st, "address"), address2);
  EXPECT_EQ(Text(agent.call("/api/verify/request"), "error"), "locked");

  // A wrong passphrase changes nothing.
  const std::string vault = agent.VaultText();
  EXPECT_EQ(Text(agent.post("/api/unlock", {{"passphrase", "not my passphrase"}}), "error"),
            "wrong passphrase");
  EXPECT_FALSE(Flag(agent.status(), "unlocked"));
  EXPECT_EQ(agent.VaultText(), vault);

  EXPECT_TRUE(Flag(agent.post("/api/unlock", {{"passphrase", kPass}}), "ok"));
  EXPECT_TRUE(Flag(agent.status(), "unlocked"));

  // Restore on the same computer: its own phrase works, another is refused.
  object other = agent.post(
      "/api/setup", {{"email", "ann@example.org"}, {"passphrase", kPass}, {"phrase", phrase1}});
  EXPECT_EQ(Text(other, "error"),
            "Corvane is already set up on this computer with another key: unlock it, or restore "
            "it with its own recovery phrase");
  object restored = agent.post("/api/setup", {{"email", "ann@example.org"},
                                              {"display", "Ann"},
                                              {"passphrase", "a new passphrase"},
                                              {"phrase", " " + phrase2 + "\n"}});
  ASSERT_FALSE(restored.contains("error")) << Text(restored, "error");
  EXPECT_EQ(Text(restored, "phrase"), phrase2);
  EXPECT_EQ(Text(agent.status(), "address"), address2);
  agent.call("/api/lock");
  EXPECT_TRUE(Flag(agent.post("/api/unlock", {{"passphrase", "a new passphrase"}}), "ok"));

  // The vault file is owner-only.
  struct stat fs;
  ASSERT_EQ(stat((agent.DataDir() + "/identity.json").c_str(), &fs), 0);
  EXPECT_EQ(fs.st_mode & 0777, 0600u);
}

TEST_F(CoreE2E, RefusedPublicationIsAWarning) {
  Agent agent(node_->base());
  ASSERT_TRUE(agent.started()) << agent.err();
  // The node refuses a binding whose display name is longer than records allow.
  object setup = agent.post(
      "/api/setup",
      {{"email", "carol@example.org"}, {"display", std::string(101, 'c')}, {"passphrase", kPass}});
  ASSERT_FALSE(setup.contains("error")) << Text(setup, "error");
  const std::string warning = Text(setup, "warning");
  const std::string prefix = "your key was created, but publishing it failed: ";
  ASSERT_EQ(warning.rfind(prefix, 0), 0u) << warning;
  EXPECT_GT(warning.size(), prefix.size());
  EXPECT_TRUE(corvane::app::CheckPhrase(Text(setup, "phrase")).ok());
  EXPECT_TRUE(Flag(agent.status(), "unlocked"));
  EXPECT_FALSE(Flag(lookup("carol@example.org"), "found"));
}

TEST_F(CoreE2E, UnreachableNodeStillSetsUp) {
  // Nothing listens on this port: the identity is saved and the phrase shown with the warning.
  corvane::test::ClosedPort nobody;
  Agent agent(nobody.https());
  ASSERT_TRUE(agent.started()) << agent.err();
  object setup = agent.post("/api/setup", {{"email", "dan@example.org"}, {"passphrase", kPass}});
  ASSERT_FALSE(setup.contains("error")) << Text(setup, "error");
  EXPECT_EQ(Text(setup, "warning"),
            "your key was created, but publishing it failed: could not reach the Kelvora node "
            "at " +
                nobody.https() +
                ". Check your connection, or point Corvane at a different node with -api");
  object st = agent.status();
  EXPECT_TRUE(Flag(st, "unlocked"));
  EXPECT_FALSE(Flag(st, "verified"));
}

// The App in this process against the node: look-ups of records the node serves.
class LookupE2E : public CoreE2E {
 protected:
  void SetUp() override {
    CoreE2E::SetUp();
    if (HasFatalFailure()) return;
    home_ = e2e::TempDir("core-lookup");
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    corvane::app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    app_ = corvane::app::App::New(node_->base() + "/", true);
  }
  void TearDown() override { corvane::app::SetVaultKDFParamsForTest({}); }

  value PostRecord(const std::string& path, const value& record) {
    return node_->Dev(path, &record);
  }

  std::string home_;
  std::shared_ptr<corvane::app::App> app_;
};

corvane::protect::DeviceCert MakeDeviceCert(const corvane::app::Keys& account,
                                            const corvane::app::Keys& device,
                                            const std::string& email, const std::string& name) {
  corvane::protect::DeviceCert c;
  c.email = email;
  c.account = account.address;
  c.account_pub = account.ed_pub;
  c.ed_pub = device.ed_pub;
  c.enc_pub = device.enc_pub;
  c.name = name;
  c.ts_nano = corvane::NowUnixNano();
  c.signature = account.signing.Sign(corvane::protect::DeviceSignable(c));
  return c;
}

TEST_F(LookupE2E, IdentitiesDevicesAndReaders) {
  using corvane::app::DeriveKeys;
  // The account computer sets up through the App and publishes.
  auto account_app = app_;
  auto setup = account_app->Setup("", kPass, "Bob@Example.org", "Bob");
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  ASSERT_TRUE(setup->warning.empty()) << setup->warning;
  auto account = DeriveKeys(setup->phrase);

  auto none = app_->network().identity("nobody@example.org", false);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->found);

  auto found = app_->network().identity("  BOB@example.ORG ", true);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->address, account->address);
  EXPECT_EQ(found->display, "Bob");
  EXPECT_EQ(found->enc_pub, account->enc_pub);
  EXPECT_FALSE(found->key_changed);
  EXPECT_FALSE(found->verified);

  // Two devices certified by the account, one withdrawn, one filed under another address.
  auto d1 = DeriveKeys("device:" + std::string(64, '1'));
  auto d2 = DeriveKeys("device:" + std::string(64, '2'));
  auto d3 = DeriveKeys("device:" + std::string(64, '3'));
  for (const auto& [keys, name] :
       {std::pair{d1, "one"}, std::pair{d2, "two"}, std::pair{d3, "three"}}) {
    value r = PostRecord("/api/protect/device",
                         MakeDeviceCert(*account, *keys, "bob@example.org", name).ToJSON());
    ASSERT_TRUE(r.is_object() && Text(r.as_object(), "error").empty()) << corvane::ToJSON(r);
  }
  corvane::protect::DeviceRevocation rev;
  rev.email = "bob@example.org";
  rev.account = account->address;
  rev.account_pub = account->ed_pub;
  rev.ed_pub = d2->ed_pub;
  rev.ts_nano = corvane::NowUnixNano();
  rev.signature = account->signing.Sign(corvane::protect::DeviceRevocationSignable(rev));
  value r = PostRecord("/api/protect/device/revoke", rev.ToJSON());
  ASSERT_TRUE(r.is_object() && Text(r.as_object(), "error").empty()) << corvane::ToJSON(r);

  auto ident = app_->network().identity("bob@example.org", true);
  ASSERT_TRUE(ident.ok());
  ASSERT_EQ(ident->devices.size(), 3u);
  ASSERT_EQ(ident->device_revocations.size(), 1u);
  auto readers = ident->readers();
  ASSERT_EQ(readers.size(), 3u);
  EXPECT_EQ(readers[0].address, account->address);
  std::set<std::string> device_readers{readers[1].address, readers[2].address};
  EXPECT_EQ(device_readers, (std::set<std::string>{d1->address, d3->address}));
  EXPECT_TRUE(ident->paired(d1.get()));
  EXPECT_FALSE(ident->paired(d2.get()));

  // A linked device sees itself certified, and seals its own copy for itself and the account.
  auto device_app = corvane::app::App::New(node_->base(), true);
  device_app->identity().AdoptDevice(d1, "bob@example.org", kPass, {"bob@example.org", "Laptop"});
  EXPECT_TRUE(device_app->links().DevicePaired());
  auto own = device_app->links().OwnReaders(*d1, "bob@example.org");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].address, d1->address);
  EXPECT_EQ(own[1].address, account->address);
  EXPECT_EQ(device_app->publisher().RequestVerification().error().text(),
            corvane::app::kDeviceRule);
  auto withdrawn = corvane::app::App::New(node_->base(), true);
  withdrawn->identity().AdoptDevice(d2, "bob@example.org", kPass, {"bob@example.org", "Old"});
  EXPECT_FALSE(withdrawn->links().DevicePaired());

  // The account's own copy on its own computer: one reader.
  EXPECT_EQ(app_->links().OwnReaders(*account, "bob@example.org").size(), 1u);

  // A new key: the look-up reports the change and the devices of the old key no longer count.
  auto replaced = app_->ReplaceKey(kPass);
  ASSERT_TRUE(replaced.ok()) << replaced.error().text();
  ASSERT_TRUE(replaced->warning.empty()) << replaced->warning;
  auto after = app_->network().identity("bob@example.org", true);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->key_changed);
  EXPECT_EQ(after->address, DeriveKeys(replaced->phrase)->address);
  EXPECT_TRUE(after->devices.empty());
  EXPECT_FALSE(device_app->links().DevicePaired());
}

TEST_F(LookupE2E, VerifiedThroughTheNodesGateway) {
  auto setup = app_->Setup("", kPass, "erin@example.org", "");
  ASSERT_TRUE(setup.ok());
  ASSERT_TRUE(setup->warning.empty()) << setup->warning;
  auto minutes = app_->publisher().RequestVerification();
  ASSERT_TRUE(minutes.ok()) << minutes.error().text();
  ASSERT_TRUE(app_->publisher().ConfirmVerification(code("erin@example.org")).ok());
  auto id = app_->network().identity("erin@example.org", true);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(id->verified);
  ASSERT_TRUE(id->proof);
  EXPECT_EQ(id->proof->address, id->address);

  // Once the node's gateways are no longer vouched for, the proof stays but does not verify.
  node_->SetFaults({{"drop_gateways", true}});
  auto later = corvane::app::App::New(node_->base(), true);
  auto untrusted = later->network().identity("erin@example.org", true);
  ASSERT_TRUE(untrusted.ok());
  EXPECT_TRUE(untrusted->found);
  EXPECT_TRUE(untrusted->proof);
  EXPECT_FALSE(untrusted->verified);
}

}  // namespace
