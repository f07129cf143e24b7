#include "app/core/org.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/core/identity.h"
#include "app/core/identity_watch.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "mail/envelope.h"
#include "net/test_http_server.h"
#include "protect/hash.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

using internal::OrgAcceptable;
using internal::OrgRecordOf;

constexpr int64_t kNow = 1'800'000'000'000'000'000;
constexpr char kPass[] = "passphrase one";
constexpr char kPhraseA[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr char kPhraseB[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

crypto::Ed25519Key NewKey() { return std::move(crypto::Ed25519Key::Generate()).value(); }

// A domain record signed by `gateway`, in force around kNow.
protect::OrgDomain SignedOrg(const crypto::Ed25519Key& gateway, const std::string& domain,
                             Bytes recovery_pub, int64_t now = kNow) {
  protect::OrgDomain o;
  o.domain = domain;
  o.name = "Example Ltd";
  o.admin_pub = NewKey().Public();
  o.recovery_pub = std::move(recovery_pub);
  o.ts_nano = now - protect::kDayNanos;
  o.expires_nano = now + protect::kDayNanos;
  o.gateway_pub = gateway.Public();
  o.signature = gateway.Sign(protect::OrgDomainSignable(o));
  return o;
}

TEST(OrgNames, DomainOfEmailAndRecoveryAddress) {
  struct Case {
    std::string email, domain;
  } cases[] = {
      {"ann@example.org", "example.org"},
      {"Ann@Example.ORG", "example.org"},
      {"a@b@Corp.Example", "corp.example"},
      {"no-at-sign", ""},
      {"ann@", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DomainOfEmail(c.email), c.domain) << c.email;

  const Bytes key = crypto::RandomOrDie(32);
  auto digest = crypto::SHA512(key);
  const std::string want = "recovery:" + HexEncode(ByteView(digest.data(), 32));
  EXPECT_EQ(RecoveryAddress(key), want);
  // The first 32 bytes of SHA-512 of 32 bytes 0xAB, worked out apart from this code.
  EXPECT_EQ(RecoveryAddress(Bytes(32, 0xAB)),
            "recovery:dde68b6d67350a4520838aa07a0ed02685dec9256091ca6597729989c905fe5e");
}

TEST(OrgChecks, RecordOfAnswer) {
  const auto gateway = NewKey();
  const protect::OrgDomain record = SignedOrg(gateway, "example.org", {});
  struct Case {
    const char* name;
    json::value answer;
    bool found;
  } cases[] = {
      {"found", json::object{{"found", true}, {"org", record.ToJSON()}}, true},
      {"not found", json::object{{"found", false}, {"org", record.ToJSON()}}, false},
      {"no found member", json::object{{"org", record.ToJSON()}}, false},
      {"no org", json::object{{"found", true}}, false},
      {"null org", json::object{{"found", true}, {"org", nullptr}}, false},
      {"org not a record", json::object{{"found", true}, {"org", json::object{{"domain", 5}}}},
       false},
      {"not an object", json::array{}, false},
  };
  for (const auto& c : cases) {
    auto got = OrgRecordOf(c.answer);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->signature, record.signature) << c.name;
    }
  }
}

TEST(OrgChecks, OnlyValidInForceRecordsOfTrustedGatewaysForTheDomain) {
  const auto gateway = NewKey();
  const auto outsider = NewKey();
  auto trusted = [&](ByteView pub) { return ConstantTimeEqual(pub, gateway.Public()); };
  const Bytes recovery = crypto::RandomOrDie(32);
  const protect::OrgDomain good = SignedOrg(gateway, "example.org", recovery);

  protect::OrgDomain renamed = good;
  renamed.name = "Someone Else";
  protect::OrgDomain short_key = SignedOrg(gateway, "example.org", crypto::RandomOrDie(16));

  struct Case {
    const char* name;
    protect::OrgDomain record;
    std::string domain;
    int64_t now;
    bool accepted;
  } cases[] = {
      {"valid", good, "example.org", kNow, true},
      {"asked in capitals", good, "Example.ORG", kNow, true},
      {"without recovery key", SignedOrg(gateway, "example.org", {}), "example.org", kNow, true},
      {"signature no longer covers it", renamed, "example.org", kNow, false},
      {"16-byte recovery key", short_key, "example.org", kNow, false},
      {"another domain's record", SignedOrg(gateway, "example.net", recovery), "example.org", kNow,
       false},
      {"parent domain's record", good, "mail.example.org", kNow, false},
      {"first instant of its term", good, "example.org", good.ts_nano, true},
      {"before its term", good, "example.org", good.ts_nano - 1, false},
      {"at its expiry", good, "example.org", good.expires_nano, false},
      {"gateway not authorised", SignedOrg(outsider, "example.org", recovery), "example.org", kNow,
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OrgAcceptable(c.record, c.domain, c.now, trusted), c.accepted) << c.name;
  EXPECT_FALSE(OrgAcceptable(good, "example.org", kNow, nullptr));
}

TEST(OrgEscrow, SealedForTheRecoveryKeyAndSignedByTheAccount) {
  const auto gateway = NewKey();
  const Bytes recovery_scalar = crypto::RandomOrDie(32);
  const Bytes recovery_pub = *crypto::X25519PublicFromScalar(recovery_scalar);
  const protect::OrgDomain record = SignedOrg(gateway, "example.org", recovery_pub);
  auto keys = DeriveKeys(kPhraseA);

  auto e = MakeEscrow(*keys, " Ann@Example.org ", record, kPhraseA, kNow);
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->email, "ann@example.org");
  EXPECT_EQ(e->domain, "example.org");
  EXPECT_EQ(e->address, keys->address);
  EXPECT_EQ(e->ed_pub, keys->ed_pub);
  EXPECT_EQ(e->ts_nano, kNow);
  crypto::SHA512Hasher hasher;
  EXPECT_TRUE(e->Verify(hasher).ok());
  EXPECT_EQ(e->sealed.find("abandon"), std::string::npos);

  // One reader, named by the recovery key's hash; it opens with the recovery key alone.
  auto digest = crypto::SHA512(recovery_pub);
  const std::string reader = "recovery:" + HexEncode(ByteView(digest.data(), 32));
  auto opened = mail::OpenBody(e->sealed, reader, recovery_scalar, recovery_pub);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(AsString(*opened), kPhraseA);
  auto inner = Base64Decode(e->sealed.substr(mail::kEnvelopeMarker.size()));
  ASSERT_TRUE(inner.ok());
  auto env = ParseJSON(AsString(*inner));
  ASSERT_TRUE(env.ok());
  ASSERT_EQ(env->as_object().at("w").as_object().size(), 1u);
  EXPECT_TRUE(env->as_object().at("w").as_object().contains(reader));
  EXPECT_FALSE(mail::OpenBody(e->sealed, reader, keys->enc_scalar, keys->enc_pub).ok());

  // The record's key is what the escrow is sealed for, whatever the account's own keys are.
  protect::OrgDomain no_key = record;
  no_key.recovery_pub.clear();
  EXPECT_FALSE(MakeEscrow(*keys, "ann@example.org", no_key, kPhraseA, kNow).ok());
}

// An App against a stand-in node that records what it is asked and answers every organisation
// question with `org_answer` (everything else with an empty object).
class EscrowRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::TestHome>("corvane-org");
    server_ = std::make_unique<net::internal::TestHTTPServer>(
        [this](const net::internal::TestRequest& r) {
          MutexLock lock(mu_);
          // The App's own identity watch asks for its binding in the background, at moments
          // of its own; only what the escrow run asks is recorded.
          if (r.target.rfind("/api/protect/identity?", 0) != 0) {
            seen_.push_back(r.method + " " + r.target);
          }
          std::string body = "{}";
          if (r.target.rfind("/api/protect/org?", 0) == 0) body = ToJSON(org_answer_);
          return net::internal::TestReply{200, {{"Content-Type", "application/json"}}, body};
        });
    app_ = App::New(server_->base(), false);
    // Every request the node gets is the escrow's: the identity watch stays off.
    app_->watch().StopMonitor();
    // These tests run the task themselves, in the foreground.
    app_->SetEscrowTask(nullptr);
  }
  void TearDown() override {
    server_->Stop();
    app_.reset();
    home_.reset();
  }

  std::vector<std::string> TakeSeen() {
    MutexLock lock(mu_);
    return std::exchange(seen_, {});
  }
  // What the stand-in node answers to the organisation question from now on.
  void SetOrgAnswer(json::value answer) {
    MutexLock lock(mu_);
    org_answer_ = std::move(answer);
  }
  json::value organisation() {
    json::object st = app_->Status().as_object();
    return st.contains("organisation") ? st.at("organisation") : json::value(nullptr);
  }

  std::unique_ptr<test::TestHome> home_;
  Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
  json::value org_answer_ GUARDED_BY(mu_) = json::object{{"found", false}};
  std::unique_ptr<net::internal::TestHTTPServer> server_;
  std::shared_ptr<App> app_;
};

TEST_F(EscrowRunTest, NothingAskedWhenLockedOnADeviceOrForAnotherPhrase) {
  const OrgStatus shown{"Kept Ltd", "example.org", true, true};
  const json::value kept = shown.ToJSON();

  EscrowIfAsked(*app_, kPhraseA);  // locked
  EXPECT_TRUE(TakeSeen().empty());

  // A linked device: nothing is fetched and the status stays as it was.
  auto device = DeriveKeys("device:" + std::string(64, '1'));
  app_->identity().AdoptDevice(device, "ann@example.org", kPass, {"ann@example.org", "Laptop"});
  app_->identity().SetOrg(shown);
  EscrowIfAsked(*app_, "device:" + std::string(64, '1'));
  EXPECT_TRUE(TakeSeen().empty());
  EXPECT_EQ(organisation(), kept);

  // The account computer, handed a phrase that is not the one of its keys.
  auto setup = app_->Setup(kPhraseA, kPass, "ann@example.org", "");
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  app_->identity().SetOrg(shown);
  TakeSeen();
  EscrowIfAsked(*app_, kPhraseB);
  EXPECT_TRUE(TakeSeen().empty());
  EXPECT_EQ(organisation(), kept);
}

TEST_F(EscrowRunTest, AnUntrustedRecordClearsTheStatusAndNothingIsPosted) {
  auto setup = app_->Setup(kPhraseA, kPass, "Ann@Example.ORG", "");
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  app_->identity().SetOrg(OrgStatus{"Earlier Ltd", "example.org", true, true});
  ASSERT_FALSE(organisation().is_null());
  // A well-formed record, but no validator authorised its gateway (the node lists none).
  const auto gateway = NewKey();
  const protect::OrgDomain record =
      SignedOrg(gateway, "example.org", crypto::RandomOrDie(32), NowUnixNano());
  SetOrgAnswer(json::object{{"found", true}, {"org", record.ToJSON()}});
  TakeSeen();

  EscrowIfAsked(*app_, kPhraseA);
  const std::vector<std::string> seen = TakeSeen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "GET /api/protect/org?domain=example.org");
  for (const auto& s : seen) EXPECT_NE(s, "POST /api/protect/escrow");
  EXPECT_TRUE(organisation().is_null());
}

}  // namespace
}  // namespace corvane::app
