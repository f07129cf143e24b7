#include "protect/org.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "corvane_config.h"
#include "protect/hash.h"
#include "protect/identity.h"
#include "support/keys.h"

namespace corvane::protect {
namespace {

using test::KeyFromByte;
std::string H(std::string_view text) { return HexEncode(AsBytes(text)); }
std::string Rep(std::string_view hex_byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex_byte;
  return out;
}
std::string Outcome(const Status& s) { return s.ok() ? "" : s.error().text(); }
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- Signable bytes, written out from the record layouts ----

TEST(OrgSignable, OrgDomain) {
  OrgDomain o;
  o.domain = "Example.ORG";
  o.name = "Acme Ltd";
  o.admin_pub = Bytes(32, 0x11);
  o.ts_nano = 1;
  o.expires_nano = 2;
  o.gateway_pub = Bytes(32, 0xee);  // bound by verifying the signature, not signed
  const std::string head = H("corvane-org-domain:v1") +     //
                           "0000000b" + H("example.org") +  // domain lower-cased
                           "00000008" + H("Acme Ltd") +     // name
                           "00000020" + Rep("11", 32);      // admin_pub
  const std::string tail =
      "0000000000000001"
      "0000000000000002";
  EXPECT_EQ(HexEncode(OrgDomainSignable(o)), head + "00000000" + tail);  // no recovery key
  o.recovery_pub = Bytes(32, 0x22);
  EXPECT_EQ(HexEncode(OrgDomainSignable(o)), head + "00000020" + Rep("22", 32) + tail);
}

TEST(OrgSignable, OrgMailboxProof) {
  const Bytes msg = OrgProofSignable(" Ann@Example.org", " AB ", Bytes(32, 0x33), 3, 4);
  const std::string want = H("corvane-org-mailbox-proof:v1") +  //
                           "0000000f" + H("ann@example.org") +  //
                           "00000002" + H("ab") +               // trimmed and lower-cased
                           "00000020" + Rep("33", 32) +         //
                           "0000000000000003"
                           "0000000000000004";
  EXPECT_EQ(HexEncode(msg), want);
}

TEST(OrgSignable, VerifyIntermediate) {
  VerifyIntermediate c;
  c.pub = Bytes(32, 0x44);
  c.root_pub = Bytes(32, 0x55);
  c.not_before_nano = 5;
  c.not_after_nano = -6;
  const std::string want = H("corvane-verify-intermediate:v1") +  //
                           "00000020" + Rep("44", 32) +           //
                           "00000020" + Rep("55", 32) +           //
                           "0000000000000005"
                           "fffffffffffffffa";
  EXPECT_EQ(HexEncode(VerifyIntermediateSignable(c)), want);
}

TEST(OrgSignable, OrgVerified) {
  OrgVerified r;
  r.domain = "EXAMPLE.org";
  r.legal_name = "Acme Ltd";
  r.country = "GB";
  r.admin_pub = Bytes(32, 0x66);
  r.ts_nano = 7;
  r.expires_nano = 8;
  const std::string head = H("corvane-org-verified:v1") +   //
                           "0000000b" + H("example.org") +  // lower-cased
                           "00000008" + H("Acme Ltd") +     // legal name
                           "00000002" + H("GB") +           // country
                           "00000000" +                     // empty registration number
                           "00000020" + Rep("66", 32);      // admin_pub
  const std::string tail =
      "0000000000000007"
      "0000000000000008";
  EXPECT_EQ(HexEncode(OrgVerifiedSignable(r)), head + "00000000" + tail);  // no intermediate
  auto inter = std::make_shared<VerifyIntermediate>();
  inter->pub = Bytes(32, 0x77);
  r.intermediate = inter;
  r.reg_no = "12345";
  const std::string with_reg = H("corvane-org-verified:v1") + "0000000b" + H("example.org") +
                               "00000008" + H("Acme Ltd") + "00000002" + H("GB") + "00000005" +
                               H("12345") + "00000020" + Rep("66", 32);
  EXPECT_EQ(HexEncode(OrgVerifiedSignable(r)), with_reg + "00000020" + Rep("77", 32) + tail);
}

TEST(OrgSignable, Revocations) {
  OrgVerifiedRevocation r;
  r.domain = "Example.org";
  r.signer_pub = Bytes(32, 0x88);
  r.ts_nano = 9;
  EXPECT_EQ(HexEncode(OrgVerifiedRevocationSignable(r)),
            H("corvane-org-verified-revocation:v1") + "0000000b" + H("example.org") + "00000020" +
                Rep("88", 32) + "0000000000000009");
  VerifyKeyRevocation k;
  k.pub = Bytes(32, 0x99);
  k.root_pub = Bytes(32, 0xaa);
  k.ts_nano = 10;
  EXPECT_EQ(HexEncode(VerifyKeyRevocationSignable(k)), H("corvane-verify-key-revocation:v1") +
                                                           "00000020" + Rep("99", 32) + "00000020" +
                                                           Rep("aa", 32) + "000000000000000a");
}

// ---- Checks ----

constexpr int64_t kT0 = 1'700'000'000'000'000'000;

class Org : public ::testing::Test {
 protected:
  Org() : root_(KeyFromByte(10)), inter_(KeyFromByte(11)), gateway_(KeyFromByte(12)), admin_(KeyFromByte(13)) {
    roots_ = {HexEncode(root_.Public())};
  }

  OrgDomain domain() const {
    OrgDomain o;
    o.domain = "example.org";
    o.name = "Example Ltd";
    o.admin_pub = admin_.Public();
    o.recovery_pub = Bytes(32, 0x21);
    o.ts_nano = kT0;
    o.expires_nano = kT0 + 30 * kDayNanos;
    o.gateway_pub = gateway_.Public();
    sign(o);
    return o;
  }
  void sign(OrgDomain& o) const { o.signature = gateway_.Sign(OrgDomainSignable(o)); }

  MailboxProof OrgProof() const {
    MailboxProof p;
    p.email = "ann@example.org";
    p.address = HexEncode(HashKey(KeyFromByte(1).Public()));
    p.gateway_pub = admin_.Public();
    p.ts_nano = kT0 + kDayNanos;
    p.expires_nano = kT0 + 2 * kDayNanos;
    p.org_auth = std::make_shared<const OrgDomain>(domain());
    sign(p, admin_);
    return p;
  }
  static void sign(MailboxProof& p, const crypto::Ed25519Key& k) {
    p.signature =
        k.Sign(OrgProofSignable(p.email, p.address, p.gateway_pub, p.ts_nano, p.expires_nano));
  }

  VerifyIntermediate intermediate() const {
    VerifyIntermediate c;
    c.pub = inter_.Public();
    c.root_pub = root_.Public();
    c.not_before_nano = kT0 - 10 * kDayNanos;
    c.not_after_nano = kT0 + 300 * kDayNanos;
    sign(c);
    return c;
  }
  void sign(VerifyIntermediate& c) const {
    c.signature = root_.Sign(VerifyIntermediateSignable(c));
  }

  OrgVerified verified() const {
    OrgVerified r;
    r.domain = "example.org";
    r.legal_name = "Example Limited";
    r.country = "GB";
    r.reg_no = "01234567";
    r.admin_pub = admin_.Public();
    r.ts_nano = kT0;
    r.expires_nano = kT0 + 90 * kDayNanos;
    r.intermediate = std::make_shared<const VerifyIntermediate>(intermediate());
    sign(r);
    return r;
  }
  void sign(OrgVerified& r) const { r.signature = inter_.Sign(OrgVerifiedSignable(r)); }

  OrgVerifiedRevocation RootRevocation(int64_t ts) const {
    OrgVerifiedRevocation r;
    r.domain = "example.org";
    r.ts_nano = ts;
    r.signer_pub = root_.Public();
    r.signature = root_.Sign(OrgVerifiedRevocationSignable(r));
    return r;
  }
  OrgVerifiedRevocation IntermediateRevocation(int64_t ts) const {
    OrgVerifiedRevocation r;
    r.domain = "example.org";
    r.ts_nano = ts;
    r.signer_pub = inter_.Public();
    r.intermediate = std::make_shared<const VerifyIntermediate>(intermediate());
    r.signature = inter_.Sign(OrgVerifiedRevocationSignable(r));
    return r;
  }
  VerifyKeyRevocation KeyRevocation(ByteView pub, int64_t ts) const {
    VerifyKeyRevocation k;
    k.pub = Bytes(pub.begin(), pub.end());
    k.root_pub = root_.Public();
    k.ts_nano = ts;
    k.signature = root_.Sign(VerifyKeyRevocationSignable(k));
    return k;
  }

  // Replaces a record's shared intermediate by an edited copy.
  template <typename R>
  static void EditIntermediate(R& r, const std::function<void(VerifyIntermediate&)>& f) {
    VerifyIntermediate c = *r.intermediate;
    f(c);
    r.intermediate = std::make_shared<const VerifyIntermediate>(c);
  }

  template <typename R>
  struct Case {
    const char* name;
    std::function<void(R&)> mutate;
    bool resign;
    std::string want;  // empty: verifies
  };

  crypto::Ed25519Key root_, inter_, gateway_, admin_;
  std::vector<std::string> roots_;
};

TEST_F(Org, OrgDomainVerify) {
  const std::string no_domain = "protect: the organisation record names no valid domain";
  const std::string key_len = "protect: a key in the organisation record has the wrong length";
  const std::string term = "protect: the organisation record's term is empty or too long";
  const std::string sig = "protect: the organisation record's signature does not verify";
  const Case<OrgDomain> cases[] = {
      {"valid", [](OrgDomain&) {}, false, ""},
      {"no recovery key", [](OrgDomain& o) { o.recovery_pub.clear(); }, true, ""},
      {"capital in domain", [](OrgDomain& o) { o.domain = "Example.org"; }, true, no_domain},
      {"domain without a dot", [](OrgDomain& o) { o.domain = "example"; }, true, no_domain},
      {"domain with an at-sign", [](OrgDomain& o) { o.domain = "a@example.org"; }, true, no_domain},
      {"domain with a trailing space", [](OrgDomain& o) { o.domain = "example.org "; }, true,
       no_domain},
      {"domain of 252 bytes", [](OrgDomain& o) { o.domain = std::string(248, 'd') + ".org"; }, true,
       ""},
      {"domain of 253 bytes", [](OrgDomain& o) { o.domain = std::string(249, 'd') + ".org"; }, true,
       no_domain},
      {"name 120 bytes", [](OrgDomain& o) { o.name = std::string(120, 'n'); }, true, ""},
      {"name 121 bytes", [](OrgDomain& o) { o.name = std::string(121, 'n'); }, true,
       "protect: the organisation's name is too long"},
      {"short admin key", [](OrgDomain& o) { o.admin_pub.resize(31); }, true, key_len},
      {"long gateway key", [](OrgDomain& o) { o.gateway_pub.push_back(0); }, true, key_len},
      {"16-byte recovery key", [](OrgDomain& o) { o.recovery_pub.resize(16); }, true, key_len},
      {"empty term", [](OrgDomain& o) { o.expires_nano = o.ts_nano; }, true, term},
      {"400 days", [](OrgDomain& o) { o.expires_nano = o.ts_nano + 400 * kDayNanos; }, true, ""},
      {"400 days and 1 ns", [](OrgDomain& o) { o.expires_nano = o.ts_nano + 400 * kDayNanos + 1; },
       true, term},
      {"widest possible term",
       [](OrgDomain& o) {
         o.ts_nano = std::numeric_limits<int64_t>::min();
         o.expires_nano = std::numeric_limits<int64_t>::max();
       },
       true, term},
      {"changed name", [](OrgDomain& o) { o.name = "Other"; }, false, sig},
      {"another gateway", [this](OrgDomain& o) { o.gateway_pub = admin_.Public(); }, false, sig},
      {"changed recovery key", [](OrgDomain& o) { o.recovery_pub[0] ^= 1; }, false, sig},
  };
  for (const auto& c : cases) {
    OrgDomain o = domain();
    c.mutate(o);
    if (c.resign) sign(o);
    EXPECT_EQ(Outcome(o.Verify()), c.want) << c.name;
  }
  EXPECT_EQ(Outcome(Verify(static_cast<const OrgDomain*>(nullptr))),
            "protect: nil organisation record");
  const OrgDomain o = domain();
  EXPECT_FALSE(o.InForce(kT0 - 1));
  EXPECT_TRUE(o.InForce(kT0));
  EXPECT_FALSE(o.InForce(o.expires_nano));
}

TEST_F(Org, OrganisationMailboxProof) {
  const std::string not_in_force =
      "protect: the organisation record was not in force when the proof was made";
  const Case<MailboxProof> cases[] = {
      {"valid", [](MailboxProof&) {}, false, ""},
      {"broken organisation record",
       [](MailboxProof& p) {
         OrgDomain o = *p.org_auth;
         o.name = "Tampered";
         p.org_auth = std::make_shared<const OrgDomain>(o);
       },
       false, "protect: the organisation record's signature does not verify"},
      {"another domain", [](MailboxProof& p) { p.email = "ann@example.com"; }, true,
       "protect: the organisation record is for another domain"},
      {"subdomain", [](MailboxProof& p) { p.email = "ann@mail.example.org"; }, true,
       "protect: the organisation record is for another domain"},
      {"signed by the gateway",
       [this](MailboxProof& p) {
         p.gateway_pub = gateway_.Public();
         sign(p, gateway_);
       },
       false, "protect: the proof is not signed by the organisation's administrator"},
      {"1 ns before the term", [](MailboxProof& p) { p.ts_nano = p.org_auth->ts_nano - 1; }, true,
       not_in_force},
      {"at the start of the term", [](MailboxProof& p) { p.ts_nano = p.org_auth->ts_nano; }, true,
       ""},
      {"at the end of the term",
       [](MailboxProof& p) {
         p.ts_nano = p.org_auth->expires_nano;
         p.expires_nano = p.ts_nano + 1;
       },
       true, not_in_force},
      {"signed as a gateway proof",
       [this](MailboxProof& p) {
         p.signature = admin_.Sign(
             ProofSignable(p.email, p.address, p.gateway_pub, p.ts_nano, p.expires_nano));
       },
       false, "protect: organisation mailbox proof signature verification failed"},
      {"changed address", [](MailboxProof& p) { p.address = "00"; }, false,
       "protect: organisation mailbox proof signature verification failed"},
      // The proof's own checks come first.
      {"expires when issued", [](MailboxProof& p) { p.expires_nano = p.ts_nano; }, true,
       "protect: proof expires before it was issued"},
  };
  for (const auto& c : cases) {
    MailboxProof p = OrgProof();
    c.mutate(p);
    if (c.resign) sign(p, admin_);
    EXPECT_EQ(Outcome(p.Verify()), c.want) << c.name;
  }
  MailboxProof bare = OrgProof();
  bare.org_auth = nullptr;
  EXPECT_EQ(Outcome(bare.VerifyOrg()),
            "protect: an organisation proof without its organisation record");
}

TEST_F(Org, VerifyIntermediateVerify) {
  const std::string key_len = "protect: an intermediate certificate key has the wrong length";
  const std::string term = "protect: the intermediate's term is empty or too long";
  const crypto::Ed25519Key stranger = KeyFromByte(20);
  const Case<VerifyIntermediate> cases[] = {
      {"valid", [](VerifyIntermediate&) {}, false, ""},
      {"short key", [](VerifyIntermediate& c) { c.pub.resize(31); }, true, key_len},
      {"long root key", [](VerifyIntermediate& c) { c.root_pub.push_back(1); }, true, key_len},
      {"not a root",
       [&](VerifyIntermediate& c) {
         c.root_pub = stranger.Public();
         c.signature = stranger.Sign(VerifyIntermediateSignable(c));
       },
       false, "protect: the intermediate is not certified by a Corvane root"},
      {"empty term", [](VerifyIntermediate& c) { c.not_after_nano = c.not_before_nano; }, true,
       term},
      {"400 days",
       [](VerifyIntermediate& c) { c.not_after_nano = c.not_before_nano + 400 * kDayNanos; }, true,
       ""},
      {"400 days and 1 ns",
       [](VerifyIntermediate& c) { c.not_after_nano = c.not_before_nano + 400 * kDayNanos + 1; },
       true, term},
      {"changed term", [](VerifyIntermediate& c) { c.not_after_nano--; }, false,
       "protect: the intermediate certificate's signature does not verify"},
  };
  for (const auto& c : cases) {
    VerifyIntermediate v = intermediate();
    c.mutate(v);
    if (c.resign) sign(v);
    EXPECT_EQ(Outcome(v.Verify(roots_)), c.want) << c.name;
  }
  EXPECT_EQ(Outcome(Verify(static_cast<const VerifyIntermediate*>(nullptr), roots_)),
            "protect: no intermediate certificate");
  // Roots are compared ignoring case; the built-in list does not hold the test root.
  const std::vector<std::string> upper_roots = {Upper(roots_[0])};
  EXPECT_TRUE(intermediate().Verify(upper_roots).ok());
  EXPECT_EQ(Outcome(intermediate().Verify()),
            "protect: the intermediate is not certified by a Corvane root");
}

TEST_F(Org, OrgVerifiedVerify) {
  const std::string names = "protect: the legal name or registration number is empty or too long";
  const std::string country = "protect: the country is not a two-letter code";
  const std::string term = "protect: the verified-organisation record's term is empty or too long";
  const std::string outside = "protect: the record was issued outside its intermediate's term";
  const std::string sig = "protect: the verified-organisation record's signature does not verify";
  const Case<OrgVerified> cases[] = {
      {"valid", [](OrgVerified&) {}, false, ""},
      {"capital in domain", [](OrgVerified& r) { r.domain = "example.ORG"; }, true,
       "protect: the verified-organisation record names no valid domain"},
      {"blank legal name", [](OrgVerified& r) { r.legal_name = " \t\u3000"; }, true, names},
      {"legal name 160 bytes", [](OrgVerified& r) { r.legal_name = std::string(160, 'l'); }, true,
       ""},
      {"legal name 161 bytes", [](OrgVerified& r) { r.legal_name = std::string(161, 'l'); }, true,
       names},
      {"no registration number", [](OrgVerified& r) { r.reg_no.clear(); }, true, ""},
      {"registration number 64 bytes", [](OrgVerified& r) { r.reg_no = std::string(64, '9'); },
       true, ""},
      {"registration number 65 bytes", [](OrgVerified& r) { r.reg_no = std::string(65, '9'); },
       true, names},
      {"country fr", [](OrgVerified& r) { r.country = "fr"; }, true, country},
      {"country F1", [](OrgVerified& r) { r.country = "F1"; }, true, country},
      {"country FRA", [](OrgVerified& r) { r.country = "FRA"; }, true, country},
      {"no country", [](OrgVerified& r) { r.country.clear(); }, true, country},
      {"country FR", [](OrgVerified& r) { r.country = "FR"; }, true, ""},
      {"short admin key", [](OrgVerified& r) { r.admin_pub.resize(31); }, true,
       "protect: the administrator key has the wrong length"},
      {"empty term", [](OrgVerified& r) { r.expires_nano = r.ts_nano; }, true, term},
      {"100 days", [](OrgVerified& r) { r.expires_nano = r.ts_nano + 100 * kDayNanos; }, true, ""},
      {"100 days and 1 ns",
       [](OrgVerified& r) { r.expires_nano = r.ts_nano + 100 * kDayNanos + 1; }, true, term},
      {"no intermediate", [](OrgVerified& r) { r.intermediate = nullptr; }, true,
       "protect: no intermediate certificate"},
      {"broken intermediate",
       [](OrgVerified& r) { EditIntermediate(r, [](VerifyIntermediate& c) { c.pub[0] ^= 1; }); },
       false, "protect: the intermediate certificate's signature does not verify"},
      {"before the intermediate's term",
       [](OrgVerified& r) {
         r.ts_nano = r.intermediate->not_before_nano - 1;
         r.expires_nano = r.ts_nano + kDayNanos;
       },
       true, outside},
      {"at the end of the intermediate's term",
       [](OrgVerified& r) {
         r.ts_nano = r.intermediate->not_after_nano;
         r.expires_nano = r.ts_nano + kDayNanos;
       },
       true, outside},
      {"just inside the intermediate's term",
       [](OrgVerified& r) {
         r.ts_nano = r.intermediate->not_after_nano - 1;
         r.expires_nano = r.ts_nano + kDayNanos;
       },
       true, ""},
      {"changed registration number", [](OrgVerified& r) { r.reg_no = "7"; }, false, sig},
      {"signed by the root",
       [this](OrgVerified& r) { r.signature = root_.Sign(OrgVerifiedSignable(r)); }, false, sig},
  };
  for (const auto& c : cases) {
    OrgVerified r = verified();
    c.mutate(r);
    if (c.resign) sign(r);
    EXPECT_EQ(Outcome(r.Verify(roots_)), c.want) << c.name;
  }
  EXPECT_EQ(Outcome(Verify(static_cast<const OrgVerified*>(nullptr), roots_)),
            "protect: nil verified-organisation record");
}

TEST_F(Org, OrgVerifiedRevocationVerify) {
  EXPECT_EQ(Outcome(RootRevocation(kT0).Verify(roots_)), "");
  EXPECT_EQ(Outcome(IntermediateRevocation(kT0).Verify(roots_)), "");
  EXPECT_EQ(Outcome(Verify(static_cast<const OrgVerifiedRevocation*>(nullptr), roots_)),
            "protect: nil revocation");

  struct Case {
    const char* name;
    std::function<OrgVerifiedRevocation()> make;
    std::string want;
  };
  auto resigned = [](OrgVerifiedRevocation r, const crypto::Ed25519Key& k) {
    r.signature = k.Sign(OrgVerifiedRevocationSignable(r));
    return r;
  };
  const Case cases[] = {
      {"bad domain",
       [&] {
         auto r = RootRevocation(kT0);
         r.domain = "example";
         return resigned(r, root_);
       },
       "protect: a malformed revocation"},
      {"short signer key",
       [&] {
         auto r = RootRevocation(kT0);
         r.signer_pub.resize(31);
         return r;
       },
       "protect: a malformed revocation"},
      {"broken intermediate",
       [&] {
         auto r = IntermediateRevocation(kT0);
         EditIntermediate(r, [](VerifyIntermediate& c) { c.not_before_nano = c.not_after_nano; });
         return r;
       },
       "protect: the intermediate's term is empty or too long"},
      {"signer is not the intermediate",
       [&] {
         auto r = IntermediateRevocation(kT0);
         r.signer_pub = root_.Public();
         return resigned(r, root_);
       },
       "protect: the revocation is not signed by its intermediate"},
      {"outside the intermediate's term",
       [&] {
         auto r = IntermediateRevocation(kT0);
         r.ts_nano = r.intermediate->not_after_nano;
         return resigned(r, inter_);
       },
       "protect: the revocation was made outside its intermediate's term"},
      {"intermediate without its certificate",
       [&] {
         auto r = IntermediateRevocation(kT0);
         r.intermediate = nullptr;
         return resigned(r, inter_);
       },
       "protect: the revocation is not signed by a Corvane root"},
      {"changed time",
       [&] {
         auto r = RootRevocation(kT0);
         r.ts_nano--;
         return r;
       },
       "protect: the revocation's signature does not verify"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.make().Verify(roots_)), c.want) << c.name;
}

TEST_F(Org, VerifyKeyRevocationVerify) {
  const std::string malformed = "protect: a malformed key revocation";
  EXPECT_EQ(Outcome(KeyRevocation(inter_.Public(), kT0).Verify(roots_)), "");
  EXPECT_EQ(Outcome(Verify(static_cast<const VerifyKeyRevocation*>(nullptr), roots_)), malformed);
  auto k = KeyRevocation(inter_.Public(), kT0);
  k.pub.resize(31);
  EXPECT_EQ(Outcome(k.Verify(roots_)), malformed);
  k = KeyRevocation(inter_.Public(), kT0);
  k.root_pub.resize(33);
  EXPECT_EQ(Outcome(k.Verify(roots_)), malformed);
  k = KeyRevocation(inter_.Public(), kT0);
  k.root_pub = inter_.Public();
  k.signature = inter_.Sign(VerifyKeyRevocationSignable(k));
  EXPECT_EQ(Outcome(k.Verify(roots_)),
            "protect: the key revocation is not signed by a Corvane root");
  k = KeyRevocation(inter_.Public(), kT0);
  k.ts_nano++;
  EXPECT_EQ(Outcome(k.Verify(roots_)), "protect: the key revocation's signature does not verify");
}

TEST_F(Org, VerifiedOrgChain) {
  const auto record = std::make_shared<const OrgVerified>(verified());
  const Bytes admin = admin_.Public();
  const int64_t now = kT0 + kDayNanos;
  auto state = [&] {
    VerifiedState s;
    s.record = record;
    return s;
  };
  auto found = [&](const VerifiedState& s, std::string_view domain = "example.org",
                   ByteView key = {}, int64_t at = 0) {
    return s.VerifiedOrg(domain, key.empty() ? ByteView(admin) : key, at == 0 ? now : at, roots_) !=
           nullptr;
  };

  EXPECT_EQ(state().VerifiedOrg("example.org", admin, now, roots_), record);
  const struct {
    const char* name;
    std::string domain;
    Bytes key;    // empty: the administrator's
    int64_t at;   // 0: a day into the term
    bool found;
  } lookups[] = {
      {"domain in capitals with spaces", "  EXAMPLE.Org ", {}, 0, true},
      {"another domain", "example.com", {}, 0, false},
      {"the gateway's key", "example.org", gateway_.Public(), 0, false},
      {"a key cut short", "example.org", Bytes(admin.begin(), admin.end() - 1), 0, false},
      {"before the record", "example.org", {}, kT0 - 1, false},
      {"the last moment of the term", "example.org", {}, record->expires_nano - 1, true},
      {"the end of the term", "example.org", {}, record->expires_nano, false},
  };
  for (const auto& l : lookups) {
    EXPECT_EQ(found(state(), l.domain, l.key, l.at), l.found) << l.name;
  }
  EXPECT_FALSE(found(VerifiedState()));
  EXPECT_EQ(VerifiedOrg(nullptr, "example.org", admin, now, roots_), nullptr);
  EXPECT_EQ(state().VerifiedOrg("example.org", admin, now), nullptr);  // test root not built in

  OrgVerifiedRevocation other = RootRevocation(kT0);
  other.domain = "example.com";
  other.signature = root_.Sign(OrgVerifiedRevocationSignable(other));
  OrgVerifiedRevocation forged = RootRevocation(kT0);
  forged.signature[0] ^= 1;
  VerifyKeyRevocation bad = KeyRevocation(inter_.Public(), kT0);
  bad.signature[5] ^= 1;
  using Revoked = std::vector<std::shared_ptr<const VerifyKeyRevocation>>;
  const Revoked unrelated = {
      nullptr, std::make_shared<const VerifyKeyRevocation>(KeyRevocation(gateway_.Public(), kT0))};
  Revoked with_bad = unrelated;
  with_bad.push_back(std::make_shared<const VerifyKeyRevocation>(bad));
  Revoked with_good = with_bad;
  with_good.push_back(std::make_shared<const VerifyKeyRevocation>(
      KeyRevocation(inter_.Public(), kT0 + 50 * kDayNanos)));
  // Domain revocations count from the record's time on, by a root or by an intermediate; key
  // revocations take the intermediate's records with them whatever their date.
  const struct {
    const char* name;
    std::function<void(VerifiedState&)> change;
    bool found;
  } states[] = {
      {"the record tampered with",
       [&](VerifiedState& v) {
         OrgVerified tampered = *record;
         tampered.legal_name = "Someone Else";
         v.record = std::make_shared<const OrgVerified>(tampered);
       },
       false},
      {"revoked by a root at the record's time",
       [&](VerifiedState& v) {
         v.revocation = std::make_shared<const OrgVerifiedRevocation>(RootRevocation(kT0));
       },
       false},
      {"revoked by a root just before the record",
       [&](VerifiedState& v) {
         v.revocation = std::make_shared<const OrgVerifiedRevocation>(RootRevocation(kT0 - 1));
       },
       true},
      {"revoked by an intermediate after the record",
       [&](VerifiedState& v) {
         v.revocation =
             std::make_shared<const OrgVerifiedRevocation>(IntermediateRevocation(kT0 + 5));
       },
       false},
      {"another domain revoked",
       [&](VerifiedState& v) {
         v.revocation = std::make_shared<const OrgVerifiedRevocation>(other);
       },
       true},
      {"a forged revocation",
       [&](VerifiedState& v) {
         v.revocation = std::make_shared<const OrgVerifiedRevocation>(forged);
       },
       true},
      {"another key revoked, and an absent entry",
       [&](VerifiedState& v) { v.keys_revoked = unrelated; }, true},
      {"and a forged revocation of the intermediate",
       [&](VerifiedState& v) { v.keys_revoked = with_bad; }, true},
      {"and the intermediate's key revoked, later than the record",
       [&](VerifiedState& v) { v.keys_revoked = with_good; }, false},
  };
  for (const auto& c : states) {
    VerifiedState v = state();
    c.change(v);
    EXPECT_EQ(found(v), c.found) << c.name;
  }
}

TEST(VerifyRoots, BuiltInListIsTheConfiguredOne) {
  std::vector<std::string> want;
  for (std::string_view root : config::kVerifyRootList) want.emplace_back(root);
  EXPECT_EQ(BuiltinVerifyRoots(), want);
  for (const std::string& root : want) EXPECT_TRUE(IsVerifyRoot(*HexDecode(root)));
  EXPECT_FALSE(IsVerifyRoot(Bytes(32, 0)));
  EXPECT_FALSE(IsVerifyRoot({}));
  if (config::kDevelopmentTrust) {
    // The development network's root: the key whose seed is SHA-256 of this phrase.
    const auto dev = crypto::Ed25519Key::FromSeed(
        crypto::SHA256(AsBytes("corvane development verify root")));
    ASSERT_TRUE(dev.ok());
    EXPECT_TRUE(IsVerifyRoot(dev->Public()));
  }
}

TEST(ValidDomain, Table) {
  EXPECT_TRUE(ValidDomain("example.org"));
  EXPECT_TRUE(ValidDomain("a-b_c+d.e"));
  EXPECT_FALSE(ValidDomain(""));
  EXPECT_FALSE(ValidDomain("Example.org"));
  EXPECT_FALSE(ValidDomain(".example.org"));
  EXPECT_FALSE(ValidDomain("example.org."));
  EXPECT_FALSE(ValidDomain("example..org"));
  EXPECT_FALSE(ValidDomain(" example.org"));
  EXPECT_FALSE(ValidDomain("b\u00fccher.de"));
}

// ---- JSON ----

TEST(OrgJSON, KeyOrderAndOmittedMembers) {
  OrgDomain o;
  o.domain = "x.org";
  o.name = "X";
  o.admin_pub = {1};
  o.ts_nano = 1;
  o.expires_nano = 2;
  EXPECT_EQ(corvane::ToJSON(o.ToJSON()),
            R"({"domain":"x.org","name":"X","admin_pub":"AQ==","ts_nano":"1",)"
            R"("expires_nano":"2","gateway_pub":"","signature":""})");
  o.recovery_pub = {2};
  EXPECT_EQ(corvane::ToJSON(o.ToJSON()),
            R"({"domain":"x.org","name":"X","admin_pub":"AQ==","recovery_pub":"Ag==",)"
            R"("ts_nano":"1","expires_nano":"2","gateway_pub":"","signature":""})");

  auto inter = std::make_shared<VerifyIntermediate>();
  inter->not_before_nano = 3;
  inter->not_after_nano = 4;
  EXPECT_EQ(corvane::ToJSON(inter->ToJSON()),
            R"({"pub":"","root_pub":"","not_before_nano":"3","not_after_nano":"4",)"
            R"("signature":""})");

  OrgVerified r;
  r.domain = "x.org";
  r.legal_name = "X Ltd";
  r.country = "GB";
  EXPECT_EQ(corvane::ToJSON(r.ToJSON()),
            R"({"domain":"x.org","legal_name":"X Ltd","country":"GB","admin_pub":"",)"
            R"("ts_nano":"0","expires_nano":"0","intermediate":null,"signature":""})");
  r.reg_no = "42";
  r.intermediate = inter;
  EXPECT_EQ(corvane::ToJSON(r.ToJSON()),
            R"({"domain":"x.org","legal_name":"X Ltd","country":"GB","reg_no":"42",)"
            R"("admin_pub":"","ts_nano":"0","expires_nano":"0","intermediate":{"pub":"",)"
            R"("root_pub":"","not_before_nano":"3","not_after_nano":"4","signature":""},)"
            R"("signature":""})");

  OrgVerifiedRevocation rev;
  rev.domain = "x.org";
  rev.ts_nano = 5;
  EXPECT_EQ(corvane::ToJSON(rev.ToJSON()),
            R"({"domain":"x.org","ts_nano":"5","signer_pub":"","signature":""})");
  rev.intermediate = inter;
  EXPECT_EQ(corvane::ToJSON(rev.ToJSON()),
            R"({"domain":"x.org","ts_nano":"5","signer_pub":"","intermediate":{"pub":"",)"
            R"("root_pub":"","not_before_nano":"3","not_after_nano":"4","signature":""},)"
            R"("signature":""})");

  VerifyKeyRevocation k;
  k.ts_nano = 6;
  EXPECT_EQ(corvane::ToJSON(k.ToJSON()),
            R"({"pub":"","root_pub":"","ts_nano":"6","signature":""})");

  VerifiedState s;
  EXPECT_EQ(corvane::ToJSON(s.ToJSON()), "{}");
  s.keys_revoked = {std::make_shared<VerifyKeyRevocation>(k)};
  EXPECT_EQ(corvane::ToJSON(s.ToJSON()),
            R"({"keys_revoked":[{"pub":"","root_pub":"","ts_nano":"6","signature":""}]})");
}

TEST_F(Org, VerifiedStateRoundTripKeepsTheChainValid) {
  VerifiedState s;
  s.record = std::make_shared<const OrgVerified>(verified());
  s.revocation = std::make_shared<const OrgVerifiedRevocation>(IntermediateRevocation(kT0 - 1));
  s.keys_revoked = {
      std::make_shared<const VerifyKeyRevocation>(KeyRevocation(gateway_.Public(), kT0))};
  const std::string text = corvane::ToJSON(s.ToJSON());
  auto back = DecodeRecord<VerifiedState>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(corvane::ToJSON(back->ToJSON()), text);
  EXPECT_NE(back->VerifiedOrg("example.org", admin_.Public(), kT0 + 1, roots_), nullptr);

  auto org = DecodeRecord<OrgDomain>(corvane::ToJSON(domain().ToJSON()));
  ASSERT_TRUE(org.ok());
  EXPECT_TRUE(org->Verify().ok());
}

TEST(OrgJSON, MalformedRecordsAreErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"record":{"intermediate":{"pub":"@@@@"}}})",
       R"(protect: intermediate certificate: "pub" is not valid base64)"},
      {R"({"record":{"country":7}})",
       R"(protect: verified-organisation record: "country" must be a string)"},
      {R"({"revocation":{"ts_nano":"x"}})",
       R"(protect: revocation: "ts_nano" must be a decimal string of nanoseconds)"},
      {R"({"keys_revoked":"none"})", R"(protect: verified state: "keys_revoked" must be a list)"},
      {R"({"keys_revoked":[{"root_pub":true}]})",
       R"(protect: key revocation: "root_pub" must be a base64 string)"},
      {"null", "protect: verified state must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto r = DecodeRecord<VerifiedState>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  auto empty = DecodeRecord<VerifiedState>(R"({"record":null,"keys_revoked":[null]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->record, nullptr);
  EXPECT_TRUE(empty->keys_revoked.empty());
}

}  // namespace
}  // namespace corvane::protect
