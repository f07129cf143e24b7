#include "app/core/devices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/core/app.h"
#include "app/core/identity.h"
#include "app/core/identity_watch.h"
#include "app/core/network.h"
#include "app/core/vault.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "net/test_http_server.h"
#include "protect/identity.h"
#include "protect/pairing.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using net::internal::TestHTTPServer;
using net::internal::TestReply;
using net::internal::TestRequest;

constexpr char kPass[] = "passphrase one";
constexpr char kEmail[] = "ann@example.org";
constexpr char kPhrase[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

TEST(DeviceName, CutToTheCertificatesLimitAtACharacterBoundary) {
  const std::string e40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xC3\xA9";  // é, two bytes each
    return s;
  }();
  struct Case {
    std::string in, fallback, want;
  } cases[] = {
      {"  Laptop \t", "Computer", "Laptop"},
      {"", "Computer", "Computer"},
      {" \u3000 ", "Device", "Device"},       // Unicode white space only
      {std::string(70, 'x'), "Computer", std::string(60, 'x')},
      {e40, "Computer", e40.substr(0, 60)},  // 30 letters, 60 bytes
      {"x" + e40, "Computer", "x" + e40.substr(0, 58)},  // never half a letter
      {std::string(59, 'x') + "\xF0\x9F\x92\xBB", "Computer", std::string(59, 'x')},
  };
  for (const auto& c : cases) {
    const std::string got = DeviceName(c.in, c.fallback);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), kMaxDeviceName);
  }
}

// An account computer against a node that the test scripts: what the agent does with answers a
// real node would never give.
class LinkAgainstScriptedNode : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = corvane::test::MakeTempDir("corvane-devices");
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    SetVaultKDFParamsForTest({1, 64, 4, 1000});
    node_ = std::make_unique<TestHTTPServer>([this](const TestRequest& r) { return answer(r); });
    app_ = App::New(node_->base(), false);
    // The scripted node answers the link's requests only: the identity watch stays off.
    app_->watch().StopMonitor();
  }
  void TearDown() override {
    node_->Stop();
    std::filesystem::remove_all(home_);
  }

  TestReply answer(const TestRequest& r) {
    MutexLock l(mu_);
    paths_.push_back(r.target);
    TestReply out;
    if (r.target == "/api/protect/pair/pending") {
      out.body = ToJSON(json::object{{"requests", pending_}});
    } else if (r.target == "/api/protect/pair/answer") {
      auto v = ParseJSON(r.body);
      if (v.ok() && v->is_object()) {
        if (auto n = GetBase64(v->as_object(), "nonce"); n.ok()) nonce_ = *n;
      }
      out.body = "{}";
    } else if (r.target.rfind("/api/protect/identity", 0) == 0) {
      out.body = identity_;
    } else if (r.target == "/api/protect/pair/request") {
      out.body = R"({"id":"req-d"})";
    } else if (r.target == "/api/protect/pair/status") {
      out.body = status_;
    } else if (r.target == "/api/protect/pair/reveal") {
      out.body = reveal_;
    } else {
      out.body = "{}";
    }
    return out;
  }
  int count(const std::string& path) {
    MutexLock l(mu_);
    return static_cast<int>(std::count(paths_.begin(), paths_.end(), path));
  }

  // A device's request to this account, revealed; `reveal_matches` false reveals another secret
  // than the committed one.
  protect::PairRequest request(const std::string& id, const Bytes& nonce, bool reveal_matches) {
    auto dev = DeriveKeys("device:" + std::string(64, '1'));
    const std::string account = app_->identity().current()->keys->address;
    Bytes r(32, 7), other(32, 8);
    protect::PairRequest q;
    q.id = id;
    q.account = account;
    q.email = kEmail;
    q.name = "Laptop";
    q.ed_pub = dev->ed_pub;
    q.enc_pub = dev->enc_pub;
    q.commit = protect::PairCommit(account, dev->ed_pub, dev->enc_pub, r);
    q.nonce = nonce;
    q.reveal = reveal_matches ? r : other;
    return q;
  }
  Bytes answered_nonce() {
    MutexLock l(mu_);
    return nonce_;
  }
  void SetPending(std::vector<protect::PairRequest> list) {
    json::array a;
    for (const auto& q : list) a.push_back(q.ToJSON());
    MutexLock l(mu_);
    pending_ = std::move(a);
  }

  // The account of kPhrase, published at the node for kEmail.
  std::shared_ptr<const Keys> PublishAccount() {
    auto account = DeriveKeys(kPhrase);
    if (!account) return nullptr;
    protect::Binding b;
    b.email = kEmail;
    b.address = account->address;
    b.ed_pub = account->ed_pub;
    b.enc_pub = account->enc_pub;
    b.ts_nano = app_->network().Now() - 1000;
    b.signature = account->signing.Sign(
        protect::BindingSignable(b.email, b.address, b.display, b.ed_pub, b.enc_pub, b.ts_nano));
    MutexLock l(mu_);
    identity_ =
        ToJSON(json::object{{"found", true}, {"identity", json::object{{"binding", b.ToJSON()}}}});
    return account;
  }
  // The node's status of this device's request "req-d", answered with `nonce`.
  void SetDeviceStatus(const std::string& account, const Bytes& nonce) {
    protect::PairRequest q;
    q.id = "req-d";
    q.account = account;
    q.email = kEmail;
    q.name = "Laptop";
    q.ed_pub = app_->identity().current()->keys->ed_pub;
    q.enc_pub = app_->identity().current()->keys->enc_pub;
    q.nonce = nonce;
    MutexLock l(mu_);
    status_ = ToJSON(q.ToJSON());
  }

  std::string home_;
  std::unique_ptr<TestHTTPServer> node_;
  std::shared_ptr<App> app_;
  Mutex mu_;
  std::vector<std::string> paths_ GUARDED_BY(mu_);
  json::array pending_ GUARDED_BY(mu_);
  Bytes nonce_ GUARDED_BY(mu_);  // of the last answer posted
  std::string identity_ GUARDED_BY(mu_) = R"({"found":false})";
  std::string status_ GUARDED_BY(mu_) = "{}";  // of the device's request
  std::string reveal_ GUARDED_BY(mu_) = "{}";  // the answer to a reveal
};

TEST_F(LinkAgainstScriptedNode, ARequestChangedOnTheWayIsClosedAndNothingCertified) {
  ASSERT_TRUE(app_->Setup(kPhrase, kPass, kEmail, "").ok());
  struct Case {
    const char* what;
    bool own_nonce, reveal_matches;
  } cases[] = {
      {"a reveal that does not match the commitment", true, false},
      {"another computer's nonce", false, true},
  };
  for (const auto& c : cases) {
    const std::string id = std::string("req-") + (c.own_nonce ? "a" : "b");
    ASSERT_TRUE(app_->links().LinkAnswer(id).ok());
    Bytes nonce = c.own_nonce ? answered_nonce() : Bytes(32, 9);
    SetPending({request(id, nonce, c.reveal_matches)});
    const int closes = count("/api/protect/pair/close");
    bool retry = true;
    auto r = app_->links().LinkConfirm(id, "000000", &retry);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), kChangedOnTheWay) << c.what;
    EXPECT_FALSE(retry) << c.what;
    EXPECT_EQ(count("/api/protect/pair/close"), closes + 1) << c.what;
    EXPECT_EQ(count("/api/protect/device"), 0) << c.what;
    // The answer is forgotten: the user starts again from the list.
    EXPECT_EQ(app_->links().LinkConfirm(id, "000000", &retry).error().text(), kStartAgainList);
  }
}

TEST_F(LinkAgainstScriptedNode, ConfirmBeforeTheRevealAndForAnEndedRequest) {
  ASSERT_TRUE(app_->Setup(kPhrase, kPass, kEmail, "").ok());
  ASSERT_TRUE(app_->links().LinkAnswer("req1").ok());
  protect::PairRequest q = request("req1", answered_nonce(), true);
  q.reveal.clear();
  SetPending({q});
  bool retry = false;
  EXPECT_EQ(app_->links().LinkConfirm("req1", "123456", &retry).error().text(), kNoCodeYet);
  EXPECT_TRUE(retry);
  // A node that lists another request's data under other identifiers: this one has ended.
  SetPending({request("req2", answered_nonce(), true)});
  EXPECT_EQ(app_->links().LinkConfirm("req1", "123456", &retry).error().text(), kRequestEnded);
  EXPECT_FALSE(retry);
  EXPECT_EQ(count("/api/protect/device"), 0);
  // Held answers are forgotten after 15 minutes.
  const int64_t later =
      app_->network().Now() + std::chrono::nanoseconds(kLinkAnswerLifetime).count() + 1;
  app_->network().SetClockForTest([later] { return later; });
  EXPECT_EQ(app_->links().LinkConfirm("req1", "123456", &retry).error().text(), kStartAgainList);
}

TEST_F(LinkAgainstScriptedNode, KeysOfTheWrongShapeAreRefused) {
  ASSERT_TRUE(app_->Setup(kPhrase, kPass, kEmail, "").ok());
  const std::string k32(64, 'a');
  struct Case {
    std::string ed, enc;
  } certs[] = {{"", k32}, {k32, "zz"}, {k32 + "aa", k32}, {k32, k32.substr(2)}, {"not hex", k32}};
  for (const auto& c : certs) {
    EXPECT_EQ(app_->links().CertifyDevice(c.ed, c.enc, "x").error().text(), kNotPairingCode)
        << c.ed;
  }
  for (const auto& k : {std::string(""), k32.substr(1), k32 + "0", std::string(64, 'g')}) {
    EXPECT_EQ(app_->links().RevokeDevice(k).error().text(), kNotDeviceKey) << k;
  }
  EXPECT_EQ(count("/api/protect/device"), 0);
  EXPECT_EQ(count("/api/protect/device/revoke"), 0);
}

// The device's side: once it has revealed its secret for the account computer's nonce, a status
// that names another nonce (a second answer slipped in on the way) ends the link: no code is
// shown for it, and nothing is revealed again.
TEST_F(LinkAgainstScriptedNode, ADeviceDropsALinkWhoseNonceChanged) {
  auto account = PublishAccount();
  ASSERT_NE(account, nullptr);
  ASSERT_TRUE(app_->links().SetupDevice(kEmail, kPass, "Laptop").ok());
  ASSERT_TRUE(app_->links().StartLink().ok());

  auto status = [&](const Bytes& nonce) { SetDeviceStatus(account->address, nonce); };
  status(Bytes(32, 1));
  LinkStatus first = app_->links().LinkProgress();
  EXPECT_EQ(first.error, "");
  EXPECT_FALSE(first.ended);
  EXPECT_FALSE(first.code.empty());
  EXPECT_EQ(count("/api/protect/pair/reveal"), 1);
  EXPECT_EQ(app_->links().LinkProgress().code, first.code);  // the same nonce: the same code

  status(Bytes(32, 2));
  LinkStatus changed = app_->links().LinkProgress();
  EXPECT_TRUE(changed.ended);
  EXPECT_EQ(changed.code, "");
  EXPECT_EQ(count("/api/protect/pair/reveal"), 1);
}

// The node refuses a second reveal of the same request (another poll's got there first): the
// device shows its code all the same. Any other refusal of the reveal is shown, without a code.
TEST_F(LinkAgainstScriptedNode, ADeviceCarriesOnWhenItsRevealIsAlreadyThere) {
  auto account = PublishAccount();
  ASSERT_NE(account, nullptr);
  ASSERT_TRUE(app_->links().SetupDevice(kEmail, kPass, "Laptop").ok());
  struct Case {
    const char* refusal;
    const char* shown;  // the link's error; empty: the code is shown
  } cases[] = {
      {"already revealed", ""},
      {"the pairing request is closed", "the pairing request is closed"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(app_->links().StartLink().ok()) << c.refusal;  // a new link: nothing revealed yet
    SetDeviceStatus(account->address, Bytes(32, 1));
    {
      MutexLock l(mu_);
      reveal_ = ToJSON(json::object{{"error", c.refusal}});
    }
    LinkStatus s = app_->links().LinkProgress();
    EXPECT_EQ(s.error, c.shown) << c.refusal;
    EXPECT_EQ(s.code.empty(), *c.shown != '\0') << c.refusal;
    EXPECT_FALSE(s.ended) << c.refusal;
  }
}

}  // namespace
}  // namespace corvane::app
