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

std::string addressOf(ByteView pub) { return HexEncode(protect::HashKey(pub)); }

Binding binding(const std::string& email, const Keys& k, const std::string& display = "Ann") {
  Binding b;
  b.Email = email;
  b.Address = k.Address;
  b.Display = display;
  b.EdPub = k.EdPub;
  b.EncPub = k.EncPub;
  b.TsNano = kNow - 1000;
  b.Signature = k.Signing.Sign(
      protect::BindingSignable(b.Email, b.Address, b.Display, b.EdPub, b.EncPub, b.TsNano));
  return b;
}

MailboxProof proof(const std::string& email, const std::string& address,
                   const crypto::Ed25519Key& gateway, int64_t expires) {
  MailboxProof p;
  p.Email = email;
  p.Address = address;
  p.GatewayPub = gateway.Public();
  p.TsNano = kNow - 5000;
  p.ExpiresNano = expires;
  p.Signature = gateway.Sign(
      protect::ProofSignable(p.Email, p.Address, p.GatewayPub, p.TsNano, p.ExpiresNano));
  return p;
}

DeviceCert cert(const std::string& email, const Keys& account, const Keys& device,
                const std::string& name) {
  DeviceCert c;
  c.Email = email;
  c.Account = account.Address;
  c.AccountPub = account.EdPub;
  c.EdPub = device.EdPub;
  c.EncPub = device.EncPub;
  c.Name = name;
  c.TsNano = kNow - 3000;
  c.Signature = account.Signing.Sign(protect::DeviceSignable(c));
  return c;
}

DeviceRevocation revoke(const std::string& email, const Keys& account, const Keys& device) {
  DeviceRevocation r;
  r.Email = email;
  r.Account = account.Address;
  r.AccountPub = account.EdPub;
  r.EdPub = device.EdPub;
  r.TsNano = kNow - 2000;
  r.Signature = account.Signing.Sign(protect::DeviceRevocationSignable(r));
  return r;
}

class LookupTest : public ::testing::Test {
 protected:
  json::value answer(const json::object& identity, bool found = true) {
    return json::object{{"found", found}, {"identity", identity}};
  }
  Result<RemoteIdentity> read(const json::value& a, std::string_view email = "ann@example.org",
                              int64_t now = kNow) {
    identityChecks c;
    c.hasher = &kHasher;
    c.now = now;
    c.refreshGateways = [this] { refreshes_++; };
    c.trusted = [this](ByteView pub) { return Bytes(pub.begin(), pub.end()) == gateway_.Public(); };
    return readIdentityAnswer(a, email, c);
  }

  std::shared_ptr<const Keys> ann_ = DeriveKeys("ann's phrase");
  crypto::Ed25519Key gateway_ = KeyFromByte(7);
  crypto::Ed25519Key rogue_ = KeyFromByte(8);
  int refreshes_ = 0;
};

TEST_F(LookupTest, BindingDecidesFound) {
  const json::object id{{"binding", binding("ann@example.org", *ann_).ToJSON()}};
  auto r = read(answer(id), "  ANN@Example.org\t");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->Found);
  EXPECT_EQ(r->Address, ann_->Address);
  EXPECT_EQ(r->Display, "Ann");
  EXPECT_EQ(r->EncPub, ann_->EncPub);
  EXPECT_FALSE(r->Verified);
  EXPECT_FALSE(r->KeyChanged);
  EXPECT_FALSE(r->Proof);
  EXPECT_FALSE(r->OrgVerified.has_value());
  EXPECT_EQ(refreshes_, 0);

  Binding forged = binding("ann@example.org", *ann_);
  forged.Display = "Mallory";
  Binding other = binding("bob@example.org", *ann_);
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
    EXPECT_FALSE(n->Found) << ToJSON(a);
    EXPECT_TRUE(n->Address.empty() && n->EncPub.empty() && n->Devices.empty());
  }

  for (const char* bad :
       {"[]", "\"x\"", R"({"found": "yes"})", R"({"found": true, "identity": 5})"}) {
    EXPECT_FALSE(read(*ParseJSON(bad)).ok()) << bad;
  }
}

TEST_F(LookupTest, ProofMustMatchBeUnexpiredAndTrusted) {
  const json::value b = binding("ann@example.org", *ann_).ToJSON();
  const int64_t expires = kNow + 1000;
  auto with = [&](const MailboxProof& p) {
    return answer({{"binding", b}, {"proof", p.ToJSON()}});
  };

  auto good = read(with(proof("ann@example.org", ann_->Address, gateway_, expires)));
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good->Verified);
  ASSERT_TRUE(good->Proof);
  EXPECT_EQ(good->Proof->ExpiresNano, expires);
  EXPECT_EQ(refreshes_, 1);

  // Expired one nanosecond ago: found, not verified, no proof.
  auto expired = read(with(proof("ann@example.org", ann_->Address, gateway_, expires)),
                      "ann@example.org", expires);
  ASSERT_TRUE(expired.ok());
  EXPECT_TRUE(expired->Found);
  EXPECT_FALSE(expired->Verified);
  EXPECT_FALSE(expired->Proof);

  // A gateway that is not authorised: the proof is kept, the mailbox not verified.
  auto untrusted = read(with(proof("ann@example.org", ann_->Address, rogue_, expires)));
  ASSERT_TRUE(untrusted.ok());
  EXPECT_TRUE(untrusted->Proof);
  EXPECT_FALSE(untrusted->Verified);

  // Upper-case hex of the right address still matches.
  std::string upper = ann_->Address;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto cased = read(with(proof("ann@example.org", upper, gateway_, expires)));
  EXPECT_TRUE(cased->Verified);

  MailboxProof tampered = proof("ann@example.org", ann_->Address, gateway_, expires);
  tampered.ExpiresNano += 1;
  for (const auto& p : {proof("ann@example.org", std::string(64, 'a'), gateway_, expires),
                        proof("bob@example.org", ann_->Address, gateway_, expires), tampered}) {
    auto r = read(with(p));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->Found);
    EXPECT_FALSE(r->Proof);
    EXPECT_FALSE(r->Verified);
  }
}

TEST_F(LookupTest, DevicesRevocationsAndReaders) {
  auto d1 = DeriveKeys("device:01"), d2 = DeriveKeys("device:02"), d3 = DeriveKeys("device:03");
  auto other_account = DeriveKeys("bob's phrase");
  DeviceCert forged = cert("ann@example.org", *ann_, *d1, "forged");
  forged.Name = "renamed";
  json::array devices{cert("ann@example.org", *ann_, *d1, "one").ToJSON(),
                      cert("ann.work@example.org", *ann_, *d2, "wrong mailbox").ToJSON(),
                      cert("ann@example.org", *other_account, *d2, "other account").ToJSON(),
                      forged.ToJSON(),
                      nullptr,
                      cert("ann@example.org", *ann_, *d2, "two").ToJSON(),
                      cert("ann@example.org", *ann_, *d3, "three").ToJSON()};
  json::array revocations{revoke("ann@example.org", *ann_, *d3).ToJSON(),
                          revoke("ann.work@example.org", *ann_, *d1).ToJSON(),
                          revoke("ann@example.org", *other_account, *d2).ToJSON()};
  json::object id{{"binding", binding("ann@example.org", *ann_).ToJSON()},
                  {"devices", devices},
                  {"device_revocations", revocations},
                  {"previous_keys", json::array{"anything at all"}}};
  auto r = read(answer(id));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Devices.size(), 3u);
  EXPECT_EQ(r->Devices[0]->Name, "one");
  EXPECT_EQ(r->Devices[1]->Name, "two");
  EXPECT_EQ(r->Devices[2]->Name, "three");
  ASSERT_EQ(r->DeviceRevocations.size(), 1u);
  EXPECT_TRUE(r->KeyChanged);

  auto readers = r->readers();
  ASSERT_EQ(readers.size(), 3u);
  EXPECT_EQ(readers[0].Address, ann_->Address);
  EXPECT_EQ(readers[0].EncPub, ann_->EncPub);
  EXPECT_EQ(readers[1].Address, addressOf(d1->EdPub));
  EXPECT_EQ(readers[1].EncPub, d1->EncPub);
  EXPECT_EQ(readers[2].Address, addressOf(d2->EdPub));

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
  EXPECT_FALSE(plain->KeyChanged);
  EXPECT_TRUE(plain->OrgVerified.has_value());
}

TEST(ReaderConvention, SealReadersNamesEachReaderTwice) {
  auto k = DeriveKeys("reader phrase");
  std::string upper = k->Address;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto out = sealReaders({{"ADDR:" + upper, k->EncPub}, {k->Address, k->EncPub}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Address, k->Address);
  EXPECT_EQ(out[1].Address, "addr:" + k->Address);

  auto other = DeriveKeys("other phrase");
  auto two = sealReaders({{k->Address, k->EncPub}, {other->Address, other->EncPub}});
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ(two[2].Address, other->Address);
  EXPECT_EQ(two[3].EncPub, other->EncPub);

  auto env = mail::SealBody(AsBytes("hello"), out);
  ASSERT_TRUE(env.ok());
  auto body = openSealed(*env, *k);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(AsString(*body), "hello");

  // Either entry alone opens.
  for (std::string key : {k->Address, "addr:" + k->Address}) {
    std::vector<mail::Reader> one{{key, k->EncPub}};
    auto e = mail::SealBody(AsBytes("only " + key), one);
    auto b = openSealed(*e, *k);
    ASSERT_TRUE(b.ok()) << key;
    EXPECT_EQ(AsString(*b), "only " + key);
  }
  // Not a reader: the error of the second attempt.
  auto miss = openSealed(*env, *other);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().text(), "mail: no wrap for addr:" + other->Address);
}

}  // namespace
}  // namespace corvane::app
