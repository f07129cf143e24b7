#include "app/core/identity_lookup.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "mail/envelope.h"
#include "protect/hash.h"
#include "support/keys.h"

namespace corvane::app {
namespace {

using protect::Binding;
using protect::DeviceCert;
using protect::DeviceRevocation;
using protect::MailboxProof;

constexpr int64_t kNow = 1800000000LL * 1000000000LL;
const crypto::SHA512Hasher kHasher;

using test::KeyFromByte;

std::string AddressOf(ByteView pub) { return HexEncode(protect::HashKey(pub)); }

Binding MakeBinding(const std::string& email, const Keys& k, const std::string& display = "Ann") {
  Binding b;
  b.email = email;
  b.address = k.address;
  b.display = display;
  b.ed_pub = k.ed_pub;
  b.enc_pub = k.enc_pub;
  b.ts_nano = kNow - 1000;
  b.signature = k.signing.Sign(
      protect::BindingSignable(b.email, b.address, b.display, b.ed_pub, b.enc_pub, b.ts_nano));
  return b;
}

MailboxProof MakeProof(const std::string& email, const std::string& address,
                       const crypto::Ed25519Key& gateway, int64_t expires) {
  MailboxProof p;
  p.email = email;
  p.address = address;
  p.gateway_pub = gateway.Public();
  p.ts_nano = kNow - 5000;
  p.expires_nano = expires;
  p.signature = gateway.Sign(
      protect::ProofSignable(p.email, p.address, p.gateway_pub, p.ts_nano, p.expires_nano));
  return p;
}

DeviceCert Cert(const std::string& email, const Keys& account, const Keys& device,
                const std::string& name) {
  DeviceCert c;
  c.email = email;
  c.account = account.address;
  c.account_pub = account.ed_pub;
  c.ed_pub = device.ed_pub;
  c.enc_pub = device.enc_pub;
  c.name = name;
  c.ts_nano = kNow - 3000;
  c.signature = account.signing.Sign(protect::DeviceSignable(c));
  return c;
}

DeviceRevocation Revoke(const std::string& email, const Keys& account, const Keys& device) {
  DeviceRevocation r;
  r.email = email;
  r.account = account.address;
  r.account_pub = account.ed_pub;
  r.ed_pub = device.ed_pub;
  r.ts_nano = kNow - 2000;
  r.signature = account.signing.Sign(protect::DeviceRevocationSignable(r));
  return r;
}

class LookupTest : public ::testing::Test {
 protected:
  json::value answer(const json::object& identity, bool found = true) {
    return json::object{{"found", found}, {"identity", identity}};
  }
  Result<RemoteIdentity> read(const json::value& a, std::string_view email = "ann@example.org",
                              int64_t now = kNow) {
    IdentityChecks c;
    c.hasher = &kHasher;
    c.now = now;
    c.refresh_gateways = [this] { refreshes_++; };
    c.trusted = [this](ByteView pub) { return Bytes(pub.begin(), pub.end()) == gateway_.Public(); };
    return ReadIdentityAnswer(a, email, c);
  }

  std::shared_ptr<const Keys> ann_ = DeriveKeys("ann's phrase");
  crypto::Ed25519Key gateway_ = KeyFromByte(7);
  crypto::Ed25519Key rogue_ = KeyFromByte(8);
  int refreshes_ = 0;
};

TEST_F(LookupTest, BindingDecidesFound) {
  const json::object id{{"binding", MakeBinding("ann@example.org", *ann_).ToJSON()}};
  auto r = read(answer(id), "  ANN@Example.org\t");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->address, ann_->address);
  EXPECT_EQ(r->display, "Ann");
  EXPECT_EQ(r->enc_pub, ann_->enc_pub);
  EXPECT_FALSE(r->verified);
  EXPECT_FALSE(r->key_changed);
  EXPECT_FALSE(r->proof);
  EXPECT_FALSE(r->org_verified.has_value());
  EXPECT_EQ(refreshes_, 0);

  Binding forged = MakeBinding("ann@example.org", *ann_);
  forged.display = "Mallory";
  Binding other = MakeBinding("bob@example.org", *ann_);
  const json::value not_found[] = {
      answer(id, false),
      json::object{{"found", true}},
      answer({{"binding", nullptr}}),
      answer({{"binding", other.ToJSON()}}),
      answer({{"binding", forged.ToJSON()}}),
      answer({{"binding", "not a record"}}),
  };
  for (const auto& a : not_found) {
    auto n = read(a);
    ASSERT_TRUE(n.ok()) << ToJSON(a);
    EXPECT_FALSE(n->found) << ToJSON(a);
    EXPECT_TRUE(n->address.empty() && n->enc_pub.empty() && n->devices.empty());
  }

  for (const char* bad :
       {"[]", "\"x\"", R"({"found": "yes"})", R"({"found": true, "identity": 5})"}) {
    EXPECT_FALSE(read(*ParseJSON(bad)).ok()) << bad;
  }
}

TEST_F(LookupTest, ProofMustMatchBeUnexpiredAndTrusted) {
  const json::value b = MakeBinding("ann@example.org", *ann_).ToJSON();
  const int64_t expires = kNow + 1000;
  auto with = [&](const MailboxProof& p) {
    return answer({{"binding", b}, {"proof", p.ToJSON()}});
  };

  auto good = read(with(MakeProof("ann@example.org", ann_->address, gateway_, expires)));
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good->verified);
  ASSERT_TRUE(good->proof);
  EXPECT_EQ(good->proof->expires_nano, expires);
  EXPECT_EQ(refreshes_, 1);

  // Expired one nanosecond ago: found, not verified, no proof.
  auto expired = read(with(MakeProof("ann@example.org", ann_->address, gateway_, expires)),
                      "ann@example.org", expires);
  ASSERT_TRUE(expired.ok());
  EXPECT_TRUE(expired->found);
  EXPECT_FALSE(expired->verified);
  EXPECT_FALSE(expired->proof);

  // A gateway that is not authorised: the proof is kept, the mailbox not verified.
  auto untrusted = read(with(MakeProof("ann@example.org", ann_->address, rogue_, expires)));
  ASSERT_TRUE(untrusted.ok());
  EXPECT_TRUE(untrusted->proof);
  EXPECT_FALSE(untrusted->verified);

  // Upper-case hex of the right address still matches.
  std::string upper = ann_->address;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto cased = read(with(MakeProof("ann@example.org", upper, gateway_, expires)));
  EXPECT_TRUE(cased->verified);

  MailboxProof tampered = MakeProof("ann@example.org", ann_->address, gateway_, expires);
  tampered.expires_nano += 1;
  for (const auto& p : {MakeProof("ann@example.org", std::string(64, 'a'), gateway_, expires),
                        MakeProof("bob@example.org", ann_->address, gateway_, expires), tampered}) {
    auto r = read(with(p));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->found);
    EXPECT_FALSE(r->proof);
    EXPECT_FALSE(r->verified);
  }
}

TEST_F(LookupTest, DevicesRevocationsAndReaders) {
  auto d1 = DeriveKeys("device:01"), d2 = DeriveKeys("device:02"), d3 = DeriveKeys("device:03");
  auto other_account = DeriveKeys("bob's phrase");
  DeviceCert forged = Cert("ann@example.org", *ann_, *d1, "forged");
  forged.name = "renamed";
  json::array devices{Cert("ann@example.org", *ann_, *d1, "one").ToJSON(),
                      Cert("ann.work@example.org", *ann_, *d2, "wrong mailbox").ToJSON(),
                      Cert("ann@example.org", *other_account, *d2, "other account").ToJSON(),
                      forged.ToJSON(),
                      nullptr,
                      Cert("ann@example.org", *ann_, *d2, "two").ToJSON(),
                      Cert("ann@example.org", *ann_, *d3, "three").ToJSON()};
  json::array revocations{Revoke("ann@example.org", *ann_, *d3).ToJSON(),
                          Revoke("ann.work@example.org", *ann_, *d1).ToJSON(),
                          Revoke("ann@example.org", *other_account, *d2).ToJSON()};
  json::object id{{"binding", MakeBinding("ann@example.org", *ann_).ToJSON()},
                  {"devices", devices},
                  {"device_revocations", revocations},
                  {"previous_keys", json::array{"anything at all"}}};
  auto r = read(answer(id));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->devices.size(), 3u);
  EXPECT_EQ(r->devices[0]->name, "one");
  EXPECT_EQ(r->devices[1]->name, "two");
  EXPECT_EQ(r->devices[2]->name, "three");
  ASSERT_EQ(r->device_revocations.size(), 1u);
  EXPECT_TRUE(r->key_changed);

  auto readers = r->readers();
  ASSERT_EQ(readers.size(), 3u);
  EXPECT_EQ(readers[0].address, ann_->address);
  EXPECT_EQ(readers[0].enc_pub, ann_->enc_pub);
  EXPECT_EQ(readers[1].address, AddressOf(d1->ed_pub));
  EXPECT_EQ(readers[1].enc_pub, d1->enc_pub);
  EXPECT_EQ(readers[2].address, AddressOf(d2->ed_pub));

  EXPECT_TRUE(r->paired(d1.get()));
  EXPECT_TRUE(r->paired(d2.get()));
  EXPECT_FALSE(r->paired(d3.get()));  // withdrawn
  EXPECT_FALSE(r->paired(ann_.get()));
  EXPECT_FALSE(r->paired(nullptr));
  EXPECT_FALSE(RemoteIdentity{}.paired(d1.get()));

  id["previous_keys"] = json::array{};
  json::value a = answer(id);
  a.as_object()["org_verified"] = json::object{};
  auto plain = read(a);
  EXPECT_FALSE(plain->key_changed);
  EXPECT_TRUE(plain->org_verified.has_value());
}

TEST(ReaderConvention, SealReadersNamesEachReaderTwice) {
  auto k = DeriveKeys("reader phrase");
  std::string upper = k->address;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto out = SealReaders({{"ADDR:" + upper, k->enc_pub}, {k->address, k->enc_pub}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].address, k->address);
  EXPECT_EQ(out[1].address, "addr:" + k->address);

  auto other = DeriveKeys("other phrase");
  auto two = SealReaders({{k->address, k->enc_pub}, {other->address, other->enc_pub}});
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ(two[2].address, other->address);
  EXPECT_EQ(two[3].enc_pub, other->enc_pub);

  auto env = mail::SealBody(AsBytes("hello"), out);
  ASSERT_TRUE(env.ok());
  auto body = OpenSealed(*env, *k);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(AsString(*body), "hello");

  // Either entry alone opens.
  for (std::string key : {k->address, "addr:" + k->address}) {
    std::vector<mail::Reader> one{{key, k->enc_pub}};
    auto e = mail::SealBody(AsBytes("only " + key), one);
    auto b = OpenSealed(*e, *k);
    ASSERT_TRUE(b.ok()) << key;
    EXPECT_EQ(AsString(*b), "only " + key);
  }
  // Not a reader: the error of the second attempt.
  auto miss = OpenSealed(*env, *other);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().text(), "mail: no wrap for addr:" + other->address);
}

}  // namespace
}  // namespace corvane::app
