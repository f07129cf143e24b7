// What the checks teach the agent (who signs, which domains are familiar) survives the program
// stopping and starting again: by a signal, by the page's Quit, and, once the background writer
// has caught up, even a kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "base/file.h"
#include "base/json.h"
#include "devnode_fixture.h"

namespace {

using corvane::json::object;
using corvane::json::value;
using namespace std::chrono_literals;

constexpr char kPass[] = "correct horse battery";

std::string Text(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

class KeptStateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
    ASSERT_TRUE(node_) << why;
  }

  void SetUpIdentity(e2e::Agent& a, const std::string& email) {
    object set = a.post("/api/setup", {{"email", email}, {"passphrase", kPass}});
    ASSERT_FALSE(set.contains("error")) << Text(set, "error");
    object req = a.call("/api/verify/request");
    ASSERT_FALSE(req.contains("error")) << Text(req, "error");
    value code = node_->Dev("/dev/codes?email=" + corvane::app::URLEscape(email));
    ASSERT_TRUE(code.is_object());
    object ok = a.post("/api/verify/confirm", {{"code", Text(code.as_object(), "code")}});
    ASSERT_FALSE(ok.contains("error")) << Text(ok, "error");
  }

  // The verdict's outcome of a check of `body` from `from`.
  static std::string check(e2e::Agent& a, const std::string& from, const std::string& body) {
    object r = a.post("/api/check", {{"from", from}, {"subject", "Figures"}, {"body", body},
                                     {"known", corvane::json::array{}}});
    auto it = r.find("verdict");
    if (it == r.end() || !it->value().is_object()) return "no verdict: " + corvane::ToJSON(r);
    return Text(it->value().as_object(), "outcome");
  }

  std::unique_ptr<e2e::Devnode> node_;
};

TEST_F(KeptStateE2E, SignersAndFamiliarDomainsSurviveARestart) {
  e2e::Agent alice(node_->base(), "kept-alice");
  e2e::Agent bob(node_->base(), "kept-bob");
  ASSERT_TRUE(alice.started()) << alice.err();
  ASSERT_TRUE(bob.started()) << bob.err();
  ASSERT_NO_FATAL_FAILURE(SetUpIdentity(alice, "alice@example.org"));
  ASSERT_NO_FATAL_FAILURE(SetUpIdentity(bob, "bob@example.net"));

  // A new signed message each time: the same one checked again is counted once.
  int sent_count = 0;
  auto signed_text = [&] {
    object sent = alice.post("/api/protect", {{"to", "bob@example.net"}, {"subject", "Figures"},
                                              {"body", "Hello " + std::to_string(++sent_count)},
                                              {"encrypt", false}});
    EXPECT_FALSE(Text(sent, "body").empty()) << corvane::ToJSON(sent);
    return Text(sent, "body");
  };

  // Each round teaches Bob's agent something new, then the agent stops in its own way and
  // starts again: what it knew before is what it knows after.
  struct Round {
    const char* how;
    std::function<void()> restart;
  };
  const std::vector<Round> rounds = {
      {"signal", [&] { bob.Restart(SIGTERM); }},
      {"quit", [&] { EXPECT_EQ(bob.QuitAndRestart(), 0); }},
      {"kill once written",
       [&] {
         // A kill loses only what the background writer has not written yet: wait for it.
         const std::string dir = bob.DataDir();
         auto written = [&] {
           auto s = corvane::ReadFile(dir + "/signers.json");
           auto f = corvane::ReadFile(dir + "/familiar.json");
           return s && f && s->find("\"verified\":7,") != std::string::npos &&
                  f->find("\"example.com\":7") != std::string::npos;
         };
         for (auto until = std::chrono::steady_clock::now() + 30s;
              !written() && std::chrono::steady_clock::now() < until;)
           std::this_thread::sleep_for(20ms);
         ASSERT_TRUE(written());
         bob.Restart(SIGKILL);
       }},
  };
  int round = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.how);
    ++round;
    // Signed by a verified sender (a habit after three), one unsigned from her, and mail from
    // other senders of one domain.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(check(bob, "alice@example.org", signed_text()), "verified");
    if (round == 2) {
      EXPECT_EQ(check(bob, "alice@example.org", "Plain hello"), "unprotected");
    }
    EXPECT_EQ(check(bob, "carol@example.com", "Hello"), "unprotected");
    EXPECT_EQ(check(bob, "dave@example.com", "Hello"), "unprotected");
    if (round == 3) {
      EXPECT_EQ(check(bob, "alice@example.org", signed_text()), "verified");
      EXPECT_EQ(check(bob, "erin@example.com", "Hello"), "unprotected");
    }
    const object before = bob.call("/api/familiar");
    ASSERT_FALSE(before.contains("error")) << corvane::ToJSON(before);
    ASSERT_EQ(before.at("signers").as_array().size(), 1u) << corvane::ToJSON(before);

    r.restart();
    ASSERT_TRUE(bob.started()) << bob.err();
    EXPECT_EQ(bob.call("/api/familiar"), before);
    // Unlocked again, so that Alice's mail is addressed to him in the next round.
    object unlocked = bob.post("/api/unlock", {{"passphrase", kPass}});
    ASSERT_FALSE(unlocked.contains("error")) << Text(unlocked, "error");
  }
  // Three rounds: seven verified from Alice (two, two, three), her streak restarted by the
  // unsigned one of the second round; seven messages from example.com.
  const object last = bob.call("/api/familiar");
  const object& alice_row = last.at("signers").as_array()[0].as_object();
  EXPECT_EQ(alice_row.at("verified"), 7);
  EXPECT_EQ(alice_row.at("streak"), 3);
  bool seen = false;
  for (const auto& s : last.at("sightings").as_array()) {
    if (Text(s.as_object(), "domain") != "example.com") continue;
    seen = true;
    EXPECT_EQ(s.as_object().at("count"), 7);
  }
  EXPECT_TRUE(seen) << corvane::ToJSON(last);
}

}  // namespace
