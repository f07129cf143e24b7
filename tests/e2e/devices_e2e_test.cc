// Device linking between two running programs against a real development node: the account
// computer A holds the recovery phrase, the new computer D becomes a device of the same account,
// and a third program (Bob) checks what D signs.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "agent_fixture.h"
#include "devnode_fixture.h"

namespace {

using corvane::json::array;
using corvane::json::object;
using corvane::json::value;

constexpr char kPass[] = "correct horse battery";
constexpr char kAlice[] = "alice@example.org";
constexpr char kBob[] = "bob@example.org";

std::string Text(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}
bool Flag(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}
array List(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? it->value().as_array() : array{};
}

class DevicesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
    ASSERT_TRUE(node_) << why;
  }

  static void SetUpIdentity(e2e::Agent& agent, const char* email) {
    object r = agent.post("/api/setup", {{"email", email}, {"passphrase", kPass}, {"display", ""}});
    ASSERT_FALSE(Text(r, "phrase").empty()) << corvane::ToJSON(r);
    ASSERT_EQ(Text(r, "warning"), "");
  }

  // A's one open request for D (fails the test when there is not exactly one).
  static object OnlyRequest(e2e::Agent& a) {
    object r = a.call("/api/link/requests");
    array reqs = List(r, "requests");
    EXPECT_EQ(reqs.size(), 1u) << corvane::ToJSON(r);
    return reqs.empty() ? object{} : reqs[0].as_object();
  }

  // Answers D's request on A and returns the six digits D then shows.
  static std::string AnswerAndReadCode(e2e::Agent& a, e2e::Agent& d, const std::string& id) {
    object answered = a.post("/api/link/answer", {{"id", id}});
    EXPECT_TRUE(Flag(answered, "ok")) << corvane::ToJSON(answered);
    object st = d.call("/api/link/status");
    EXPECT_TRUE(std::regex_match(Text(st, "code"), std::regex("[0-9]{6}"))) << corvane::ToJSON(st);
    return Text(st, "code");
  }

  static std::string WrongCode(const std::string& code) {
    return code == "000000" ? "111111" : "000000";
  }

  // Bob's verdict on a message D protects for him now.
  static object BobChecks(e2e::Agent& d, e2e::Agent& bob, const std::string& body) {
    object p = d.post("/api/protect", {{"to", kBob},
                                       {"subject", "From the laptop"},
                                       {"body", body},
                                       {"encrypt", true},
                                       {"confirmed", true}});
    EXPECT_FALSE(Text(p, "body").empty()) << corvane::ToJSON(p);
    object c =
        bob.post("/api/check",
                 {{"from", kAlice}, {"subject", "From the laptop"}, {"body", Text(p, "body")}});
    EXPECT_TRUE(c.contains("verdict")) << corvane::ToJSON(c);
    return c;
  }

  std::string MailboxCode(const std::string& email) {
    auto v = node_->Dev("/dev/codes?email=" + corvane::app::URLEscape(email));
    return v.is_object() ? Text(v.as_object(), "code") : "";
  }

  std::unique_ptr<e2e::Devnode> node_;
};

TEST_F(DevicesE2E, LinkSignRevoke) {
  e2e::Agent a(node_->base(), "dev-a"), d(node_->base(), "dev-d"), bob(node_->base(), "dev-bob");
  ASSERT_TRUE(a.started() && d.started() && bob.started()) << a.err() << d.err() << bob.err();
  SetUpIdentity(a, kAlice);
  SetUpIdentity(bob, kBob);
  // Alice confirms her mailbox, so what her devices sign can verify fully.
  ASSERT_TRUE(Flag(a.post("/api/verify/request", object{}), "sent"));
  ASSERT_TRUE(Flag(a.post("/api/verify/confirm", {{"code", MailboxCode(kAlice)}}), "verified"));

  // Forty accented letters are 80 bytes: the name is cut to the 60 bytes a certificate holds.
  std::string name;
  for (int i = 0; i < 40; ++i) name += "\xC3\xA9";
  object set = d.post("/api/setup-device", {{"email", kAlice}, {"passphrase", kPass}, {"name", name}});
  ASSERT_TRUE(Flag(set, "ok")) << corvane::ToJSON(set);
  EXPECT_FALSE(set.contains("link_error")) << corvane::ToJSON(set);
  const std::string cut = name.substr(0, 60);
  object dstatus = d.status();
  ASSERT_TRUE(dstatus.contains("device")) << corvane::ToJSON(dstatus);
  EXPECT_EQ(Text(dstatus.at("device").as_object(), "name"), cut);
  EXPECT_FALSE(Flag(dstatus.at("device").as_object(), "paired"));

  // Device management stays on the account computer; linking is only for devices.
  const std::string rule =
      "this computer is a device without the recovery phrase; do this on a device that has it";
  EXPECT_EQ(Text(d.call("/api/link/requests"), "error"), rule);
  EXPECT_EQ(Text(d.post("/api/devices/revoke", {{"edpub", std::string(64, 'a')}}), "error"), rule);
  EXPECT_EQ(Text(d.post("/api/replace-key", {{"passphrase", kPass}}), "error"), rule);
  EXPECT_EQ(Text(a.post("/api/link/restart", object{}), "error"),
            "this computer holds the recovery phrase; it needs no linking");

  EXPECT_TRUE(Flag(d.call("/api/link/status"), "waiting"));
  object req = OnlyRequest(a);
  EXPECT_EQ(Text(req, "name"), cut);
  EXPECT_FALSE(Flag(req, "answered"));
  const std::string id = Text(req, "id");

  // Answering twice sends the same nonce: the node, which keeps the first answer's nonce and
  // refuses another one, accepts both.
  ASSERT_TRUE(Flag(a.post("/api/link/answer", {{"id", id}}), "ok"));
  const std::string code = AnswerAndReadCode(a, d, id);
  EXPECT_EQ(Text(d.call("/api/link/status"), "code"), code);  // stable once revealed
  req = OnlyRequest(a);
  EXPECT_TRUE(Flag(req, "answered"));
  EXPECT_TRUE(Flag(req, "ready"));
  EXPECT_FALSE(Flag(req, "elsewhere"));

  // Two wrong codes can be corrected; the digits count, not the spaces or the dash.
  for (int i = 0; i < 2; ++i) {
    object wrong = a.post("/api/link/confirm", {{"id", id}, {"code", WrongCode(code)}});
    EXPECT_EQ(Text(wrong, "error"),
              "that is not the code the new device shows. Check it and try again");
    EXPECT_TRUE(Flag(wrong, "retry"));
  }
  const std::string typed = code.substr(0, 3) + " - " + code.substr(3);
  object ok = a.post("/api/link/confirm", {{"id", id}, {"code", typed}});
  ASSERT_TRUE(Flag(ok, "ok")) << corvane::ToJSON(ok);
  EXPECT_EQ(Text(ok, "name"), cut);

  EXPECT_TRUE(Flag(d.call("/api/link/status"), "paired"));
  EXPECT_TRUE(Flag(d.status().at("device").as_object(), "paired"));
  EXPECT_TRUE(List(a.call("/api/link/requests"), "requests").empty());
  array devices = List(a.call("/api/devices"), "devices");
  ASSERT_EQ(devices.size(), 1u);
  const object dev = devices[0].as_object();
  EXPECT_EQ(Text(dev, "name"), cut);
  EXPECT_FALSE(Flag(dev, "revoked"));
  EXPECT_EQ(Text(dev, "ed_pub").size(), 64u);
  EXPECT_TRUE(dev.at("since").is_int64() && dev.at("since").as_int64() > 0);

  // Mail encrypted for Alice now opens on D with D's own key, and on A.
  object to_alice = bob.post("/api/protect", {{"to", kAlice},
                                              {"subject", "For both computers"},
                                              {"body", "Read me anywhere."},
                                              {"encrypt", true},
                                              {"confirmed", true}});
  ASSERT_FALSE(Text(to_alice, "body").empty()) << corvane::ToJSON(to_alice);
  for (e2e::Agent* reader : {&d, &a}) {
    object opened = reader->post(
        "/api/check",
        {{"from", kBob}, {"subject", "For both computers"}, {"body", Text(to_alice, "body")}});
    EXPECT_EQ(Text(opened, "decrypted"), "Read me anywhere.") << corvane::ToJSON(opened);
  }

  // What D signs verifies as Alice's, with the device named.
  object c = BobChecks(d, bob, "Signed on the laptop.");
  const object verdict = c.at("verdict").as_object();
  EXPECT_EQ(Text(verdict, "outcome"), "verified") << corvane::ToJSON(c);
  EXPECT_EQ(Text(c, "decrypted"), "Signed on the laptop.");
  bool named = false;
  for (const auto& s : List(verdict, "signals")) {
    const object& so = s.as_object();
    if (Text(so, "name") == "device") {
      EXPECT_EQ(Text(so, "status"), "pass");
      named = Text(so, "detail").find(cut) != std::string::npos;
    }
  }
  EXPECT_TRUE(named) << corvane::ToJSON(verdict);

  // A withdraws D: the list says so, and D's new messages no longer verify as Alice's.
  EXPECT_EQ(Text(a.post("/api/devices/revoke", {{"edpub", "abc"}}), "error"),
            "that is not a device key");
  ASSERT_TRUE(
      Flag(a.post("/api/devices/revoke", {{"edpub", " " + Text(dev, "ed_pub") + " "}}), "ok"));
  devices = List(a.call("/api/devices"), "devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(Flag(devices[0].as_object(), "revoked"));
  EXPECT_FALSE(Flag(d.status().at("device").as_object(), "paired"));
  object after = BobChecks(d, bob, "Signed after the withdrawal.");
  EXPECT_NE(Text(after.at("verdict").as_object(), "outcome"), "verified") << corvane::ToJSON(after);
}

TEST_F(DevicesE2E, RestartThreeWrongCodesAndVaultUntouched) {
  e2e::Agent a(node_->base(), "dev-a"), d(node_->base(), "dev-d");
  ASSERT_TRUE(a.started() && d.started()) << a.err() << d.err();
  SetUpIdentity(a, kAlice);

  // A computer that is set up already keeps its vault as it was.
  const std::string before = a.VaultText();
  EXPECT_EQ(Text(a.post("/api/setup-device",
                        {{"email", kAlice}, {"passphrase", kPass}, {"name", "Laptop"}}),
                 "error"),
            "Corvane is already set up on this computer: unlock it instead");
  EXPECT_EQ(a.VaultText(), before);

  // A device of an address nobody set up is made, but cannot start linking.
  e2e::Agent lone(node_->base(), "dev-lone");
  ASSERT_TRUE(lone.started()) << lone.err();
  object set = lone.post("/api/setup-device",
                         {{"email", "nobody@example.org"}, {"passphrase", kPass}, {"name", "  "}});
  EXPECT_TRUE(Flag(set, "ok"));
  EXPECT_EQ(Text(set, "link_error"),
            "there is no Corvane account for this address yet. Set it up on your first device, "
            "then link this one");
  EXPECT_EQ(Text(lone.status().at("device").as_object(), "name"), "Computer");

  ASSERT_TRUE(Flag(
      d.post("/api/setup-device", {{"email", kAlice}, {"passphrase", kPass}, {"name", "Laptop"}}),
      "ok"));
  const std::string stale = Text(OnlyRequest(a), "id");
  // D restarted mid-link has lost its link: ended until it starts again.
  d.Restart();
  ASSERT_TRUE(d.started()) << d.err();
  EXPECT_EQ(Text(d.call("/api/link/status"), "error"), "locked");
  ASSERT_TRUE(Flag(d.post("/api/unlock", {{"passphrase", kPass}}), "ok"));
  EXPECT_TRUE(Flag(d.call("/api/link/status"), "ended"));
  ASSERT_TRUE(Flag(d.post("/api/link/restart", object{}), "ok"));
  EXPECT_TRUE(Flag(d.call("/api/link/status"), "waiting"));

  // The request made before the restart is still open until A refuses it.
  EXPECT_EQ(List(a.call("/api/link/requests"), "requests").size(), 2u);
  ASSERT_TRUE(Flag(a.post("/api/link/refuse", {{"id", stale}}), "ok"));
  std::string id = Text(OnlyRequest(a), "id");
  ASSERT_NE(id, stale);
  const std::string code = AnswerAndReadCode(a, d, id);

  // Three wrong codes close the request.
  for (int i = 1; i <= 3; ++i) {
    object wrong = a.post("/api/link/confirm", {{"id", id}, {"code", WrongCode(code)}});
    EXPECT_EQ(Flag(wrong, "retry"), i < 3);
    if (i == 3) {
      EXPECT_EQ(Text(wrong, "error"),
                "the codes did not match. Nothing was linked; start again on the new device");
    }
  }
  EXPECT_TRUE(Flag(d.call("/api/link/status"), "ended"));
  object late = a.post("/api/link/confirm", {{"id", id}, {"code", code}});
  EXPECT_EQ(Text(late, "error"), "start again: choose the device in the list");
  EXPECT_FALSE(Flag(late, "retry"));
  EXPECT_TRUE(List(a.call("/api/devices"), "devices").empty());

  // Starting again links.
  ASSERT_TRUE(Flag(d.post("/api/link/restart", object{}), "ok"));
  id = Text(OnlyRequest(a), "id");
  const std::string code2 = AnswerAndReadCode(a, d, id);
  ASSERT_TRUE(Flag(a.post("/api/link/confirm", {{"id", id}, {"code", code2}}), "ok"));
  EXPECT_TRUE(Flag(d.call("/api/link/status"), "paired"));
}

TEST_F(DevicesE2E, ASecondAccountComputerSeesTheRequestAnsweredElsewhere) {
  e2e::Agent a(node_->base(), "dev-a"), a2(node_->base(), "dev-a2"), d(node_->base(), "dev-d");
  ASSERT_TRUE(a.started() && a2.started() && d.started());
  object first = a.post("/api/setup", {{"email", kAlice}, {"passphrase", kPass}, {"display", ""}});
  const std::string phrase = Text(first, "phrase");
  ASSERT_FALSE(phrase.empty());
  // A2 is a second computer with the same recovery phrase.
  object second = a2.post(
      "/api/setup", {{"email", kAlice}, {"passphrase", kPass}, {"display", ""}, {"phrase", phrase}});
  ASSERT_EQ(Text(second, "phrase"), phrase) << corvane::ToJSON(second);

  ASSERT_TRUE(Flag(
      d.post("/api/setup-device", {{"email", kAlice}, {"passphrase", kPass}, {"name", "Laptop"}}),
      "ok"));
  const std::string id = Text(OnlyRequest(a), "id");
  AnswerAndReadCode(a, d, id);
  EXPECT_TRUE(Flag(OnlyRequest(a2), "elsewhere"));
  // The node keeps the first answer; A2's own answer is refused there.
  EXPECT_FALSE(Text(a2.post("/api/link/answer", {{"id", id}}), "error").empty());
  object wrong_computer = a2.post("/api/link/confirm", {{"id", id}, {"code", "123456"}});
  EXPECT_EQ(Text(wrong_computer, "error"), "start again: choose the device in the list");
}

}  // namespace
