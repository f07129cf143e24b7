// Two protections against a real development node, with in-process agents: the agent watches its
// own entry on the network and raises an alert when someone publishes another key for its
// address; and a check warns when a sender who always signed sends unsigned mail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/identity_watch.h"
#include "app/core/publisher.h"
#include "app/core/signers.h"
#include "app/core/status_notes.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/outgoing/protect_text.h"
#include "base/file.h"
#include "devnode_fixture.h"

namespace {

using corvane::app::App;
namespace app = corvane::app;
namespace json = corvane::json;
using namespace std::chrono_literals;

constexpr char kPass[] = "agent passphrase";
constexpr char kAlice[] = "alice@example.org";

struct Agent {
  std::string home;
  std::string email;
  std::shared_ptr<App> app;
  void use() const { setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1); }
};

class IdentityWatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
    ASSERT_TRUE(node_) << why;
  }
  void TearDown() override {
    for (auto& a : agents_) {
      a.app.reset();  // stops the monitor's thread before the folder goes
      std::filesystem::remove_all(a.home);
    }
  }

  std::string code(const std::string& email) {
    auto v = node_->Dev("/dev/codes?email=" + app::URLEscape(email));
    return v.is_object() ? std::string(v.as_object().at("code").as_string()) : "";
  }

  Agent& MakeAgent(const std::string& email, bool confirm, std::chrono::milliseconds every) {
    Agent a;
    a.home = e2e::TempDir("watch-agent");
    a.email = email;
    a.use();
    a.app = App::New(node_->base(), /*insecure=*/true);
    a.app->stores().SetFamiliar(std::make_shared<app::Familiar>());
    a.app->stores().SetSigners(std::make_shared<app::Signers>(a.home + "/signers.json"));
    a.app->watch().SetMonitorIntervalForTest(every);
    auto set = a.app->Setup("", kPass, email, "");
    EXPECT_TRUE(set.ok() && set->warning.empty()) << (set.ok() ? set->warning : set.error().text());
    if (confirm) {
      EXPECT_TRUE(a.app->publisher().RequestVerification().ok());
      EXPECT_TRUE(a.app->publisher().ConfirmVerification(code(email)).ok());
    }
    agents_.push_back(std::move(a));
    return agents_.back();
  }

  // Waits (as a hang guard only) until the agent's alerts are those named, comma-separated.
  static bool AlertsBecome(const Agent& a, const std::string& want) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (kinds(a) == want) return true;
    }
    return false;
  }
  static std::string kinds(const Agent& a) {
    std::string out;
    for (const auto& al : a.app->watch().Alerts()) out += (out.empty() ? "" : ",") + al.kind;
    return out;
  }
  // Waits (as a hang guard only) until the agent has looked itself up `n` more times.
  static bool MoreCycles(const Agent& a, uint64_t n) {
    const uint64_t want = a.app->watch().MonitorCycles() + n;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (a.app->watch().MonitorCycles() >= want) return true;
    }
    return false;
  }
  // Waits until the agent has looked itself up while its mailbox was confirmed.
  static bool BaselineSeen(const Agent& a) {
    const std::string path = a.home + "/config/Corvane/alerts.json";
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto text = corvane::ReadFile(path, 1 << 20);
      if (text && text->find("\"verified\":true") != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<e2e::Devnode> node_;
  std::deque<Agent> agents_;
};

TEST_F(IdentityWatchE2E, AnotherKeyForTheOwnAddressIsAnAlertUntilRepublished) {
  Agent& alice = MakeAgent(kAlice, true, 100ms);
  ASSERT_TRUE(BaselineSeen(alice));
  EXPECT_EQ(kinds(alice), "");

  // An unreadable network for several cycles says nothing.
  node_->SetFaults({{"html_errors", 1000}});
  ASSERT_TRUE(MoreCycles(alice, 5));
  EXPECT_EQ(kinds(alice), "");
  node_->SetFaults({{"reset", true}});

  testing::internal::CaptureStderr();
  // Someone else sets up with Alice's address and publishes their own key for it.
  MakeAgent(kAlice, false, 1h);
  alice.use();
  const bool raised = AlertsBecome(alice, "key");
  EXPECT_TRUE(MoreCycles(alice, 5));  // several more cycles: logged once all the same
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(raised) << kinds(alice);
  size_t lines = 0;
  for (size_t at = log.find("identity alert:"); at != std::string::npos;
       at = log.find("identity alert:", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  json::object st = alice.app->Status().as_object();
  ASSERT_TRUE(st.contains("alerts"));
  const json::object& alert = st.at("alerts").as_array()[0].as_object();
  EXPECT_EQ(alert.at("kind").as_string(), "key");
  EXPECT_EQ(std::string(alert.at("detail").as_string()).rfind(
                "Someone published another key for alice@example.org on the Kelvora network (",
                0),
            0u);

  // Publishing again (newer than the other binding) and confirming the mailbox clears it.
  std::string verify_error;
  auto minutes = alice.app->publisher().Republish(&verify_error);
  ASSERT_TRUE(minutes.ok()) << minutes.error().text();
  EXPECT_EQ(verify_error, "");
  ASSERT_TRUE(alice.app->publisher().ConfirmVerification(code(kAlice)).ok());
  EXPECT_TRUE(AlertsBecome(alice, ""));
  EXPECT_FALSE(alice.app->Status().as_object().contains("alerts"));
}

// The status answered without a look-up is kept from one poll to the next: each change of what it
// shows comes through at the next poll, and it ends when the kept look-up is too old.
TEST_F(IdentityWatchE2E, TheQuickStatusFollowsEveryChange) {
  Agent& alice = MakeAgent(kAlice, true, 1h);
  auto quick = [&] { return alice.app->StatusTextIfKnown().value_or(""); };
  auto has = [](const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
  };
  // Waits (as a hang guard only) for the quick status to show `part` ("" for none at all).
  auto becomes = [&](const char* part) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      const std::string text = quick();
      if (*part ? has(text, part) : text.empty()) return true;
    }
    return false;
  };
  ASSERT_TRUE(becomes("\"verified\":true")) << quick();
  ASSERT_TRUE(has(quick(), "\"set_up\":true"));

  alice.app->notes().SetUpdate({true, "99.0"});
  EXPECT_TRUE(has(quick(), "\"version\":\"99.0\"")) << quick();

  // The vault taken away behind the program's back.
  const std::string vault = alice.home + "/config/Corvane/identity.json";
  const std::string kept = *corvane::ReadFile(vault, 1 << 20);
  std::filesystem::remove(vault);
  EXPECT_TRUE(has(quick(), "\"set_up\":false")) << quick();
  ASSERT_TRUE(corvane::WriteFileAtomic(vault, kept).ok());
  EXPECT_TRUE(has(quick(), "\"set_up\":true")) << quick();

  // Someone publishes another key for her address; her monitor's next look-up raises the alert.
  MakeAgent(kAlice, false, 1h);
  alice.use();
  alice.app->watch().NudgeMonitor();
  ASSERT_TRUE(becomes("\"kind\":\"key\"")) << quick();

  // Locked, the status needs a look-up; unlocked again, the monitor's look-up comes back.
  alice.app->Lock();
  EXPECT_EQ(quick(), "");
  ASSERT_TRUE(alice.app->Unlock(kPass).ok());
  ASSERT_TRUE(becomes("\"unlocked\":true")) << quick();

  // Look-ups fail from now on: once the last kept one is older than the monitor's period, the
  // status needs a look-up again.
  node_->SetFaults({{"html_errors", 100000}});
  alice.app->watch().SetMonitorIntervalForTest(2s);
  ASSERT_TRUE(has(quick(), "\"unlocked\":true")) << quick();
  EXPECT_TRUE(becomes(""));
  node_->SetFaults({{"reset", true}});
}

TEST_F(IdentityWatchE2E, ASenderWhoAlwaysSignedSendsUnsignedMail) {
  Agent& alice = MakeAgent(kAlice, true, 1h);
  Agent& bob = MakeAgent("bob@example.net", true, 1h);
  Agent& carol = MakeAgent("carol@example.com", false, 1h);
  auto check = [&](const Agent& reader, const std::string& from, const std::string& body) {
    reader.use();
    return app::Check(*reader.app, from, "Hello", body, {}, {});
  };
  const std::string plain = "Please pay the invoice at the new account.";
  // Carol never had signed mail from Alice: what she gets for Alice's unsigned message is the
  // verdict of a reader without the record, to the byte.
  const auto before = check(carol, kAlice, plain).verdict;
  EXPECT_EQ(before.outcome, corvane::protect::Outcome::kUnprotected);
  EXPECT_EQ(before.risk, corvane::protect::Risk::kNeutral);

  for (int i = 0; i < 3; ++i) {
    alice.use();
    auto sent = app::Protect(*alice.app, "bob@example.net", "Hello", "Signed " + std::to_string(i),
                             /*encrypt=*/false, false);
    ASSERT_TRUE(sent.ok() && sent->warning.empty());
    EXPECT_EQ(check(bob, kAlice, sent->text).verdict.outcome, corvane::protect::Outcome::kVerified);
  }
  const auto forged = check(bob, kAlice, plain).verdict;
  EXPECT_EQ(forged.outcome, corvane::protect::Outcome::kUnprotected);
  EXPECT_EQ(forged.risk, corvane::protect::Risk::kCaution);
  EXPECT_EQ(forged.headline, before.headline);
  EXPECT_EQ(forged.detail, before.detail);
  ASSERT_EQ(forged.signals.size(), before.signals.size() + 1);
  EXPECT_EQ(forged.signals.back().name, "habit");
  EXPECT_EQ(forged.signals.back().status, "warn");
  EXPECT_EQ(forged.signals.back().detail,
            "alice@example.org signed the last 3 messages you checked from them; this one is not "
            "signed. Be careful with links and requests in it.");

  // Forgotten: Alice's unsigned mail is ordinary unprotected mail again.
  ASSERT_EQ(bob.app->stores().signers()->All().size(), 1u);
  bob.app->stores().signers()->Forget(kAlice);
  const auto after = check(bob, kAlice, plain).verdict;
  EXPECT_EQ(corvane::ToJSON(after.ToJSON()), corvane::ToJSON(before.ToJSON()));
}

}  // namespace
