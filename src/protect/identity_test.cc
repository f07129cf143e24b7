/*
 * Pins down the signed identity records by comparing them with byte layouts, error texts and JSON
 * written out by hand. The Records fixture builds valid signed records; its tables change one
 * field, sign again where the signature should not be what fails, and compare the text of the
 * resulting Status. The Devices fixture works on unsigned records, because the device queries
 * under test do not depend on signatures. The JSON tests encode records, decode them back and list
 * input that decoding must refuse.
 */
#include "protect/identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "base/encoding.h"
#include "protect/hash.h"
#include "support/keys.h"

namespace corvane::protect {
namespace {

// Passed to the calls that recompute an address from a public key. AddressOf goes through HashKey
// instead, so a valid record verifies only while both ways of hashing agree.
const crypto::SHA512Hasher kHasher;

using test::KeyFromByte;
std::string AddressOf(ByteView pub) { return HexEncode(HashKey(pub)); }
// Hex of ASCII text, so the expected layouts below read field by field.
std::string H(std::string_view text) { return HexEncode(AsBytes(text)); }
// Repeats a two-character hex byte: Rep("11", 32) gives 64 characters, the hex of a 32-byte key
// filled with 0x11.
std::string Rep(std::string_view hex_byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex_byte;
  return out;
}
// Turns success into the empty string, so that one EXPECT_EQ covers passing and failing cases and
// a mismatch prints the error text itself.
std::string Outcome(const Status& s) { return s.ok() ? "" : s.error().text(); }

// ---- Signable bytes, written out from the record layouts ----

TEST(IdentitySignable, Binding) {
  // The padded inputs show that lengths are taken after cleaning: the e-mail goes in as 17 bytes
  // and is signed as 15, hence 0000000f.
  const Bytes msg = BindingSignable(" Ann@Example.ORG ", "  AB12 ", "Ann", Bytes(32, 0x11),
                                    Bytes(32, 0x22), 0x0102030405060708);
  // The tag has no length and differs between the record layouts, so bytes signed for one kind do
  // not match another. The variable fields carry a four-byte big-endian length, which keeps
  // neighbours apart: "ab" then "c" differs from "a" then "bc". The time is always eight bytes and
  // needs none.
  const std::string want = H("corvane-binding:v1") +            //
                           "0000000f" + H("ann@example.org") +  // canonical e-mail
                           "00000004" + H("ab12") +             // address trimmed, lower
                           "00000003" + H("Ann") +              // display as stored
                           "00000020" + Rep("11", 32) +         // ed_pub
                           "00000020" + Rep("22", 32) +         // enc_pub
                           "0102030405060708";                  // ts_nano
  EXPECT_EQ(HexEncode(msg), want);
}

TEST(IdentitySignable, MailboxProof) {
  // An expiry of -1 checks that a negative time fills all eight bytes. The address is trimmed here
  // as in a binding, while the device certificate and escrow layouts below keep its spaces.
  const Bytes msg = ProofSignable("Bob@X.io", " CD34 ", Bytes(32, 0x33), 1, -1);
  const std::string want = H("corvane-mailbox-proof:v1") +  //
                           "00000008" + H("bob@x.io") +     //
                           "00000004" + H("cd34") +         //
                           "00000020" + Rep("33", 32) +     //
                           "0000000000000001" +             // ts_nano
                           "ffffffffffffffff";              // expires_nano, two's complement
  EXPECT_EQ(HexEncode(msg), want);
}

TEST(IdentitySignable, DeviceCert) {
  DeviceCert c;
  c.email = "Dev@X.io";
  c.account = " AB";
  c.account_pub = Bytes(32, 0x99);  // bound through Account, not signed
  c.ed_pub = Bytes(32, 0x44);
  c.enc_pub = Bytes(32, 0x55);
  // The name has 8 characters but 9 bytes, since its last letter takes two in UTF-8, so the
  // expected 00000009 shows that lengths count bytes.
  c.name = "Laptop \xc3\x89";
  c.ts_nano = std::numeric_limits<int64_t>::max();
  const std::string want = H("corvane-device:v1") +             //
                           "00000008" + H("dev@x.io") +         //
                           "00000003" + H(" ab") +              // lower-cased, not trimmed
                           "00000020" + Rep("44", 32) +         // ed_pub
                           "00000020" + Rep("55", 32) +         // enc_pub
                           "00000009" + H("Laptop \xc3\x89") +  // name as stored
                           "7fffffffffffffff";
  EXPECT_EQ(HexEncode(DeviceSignable(c)), want);
}

TEST(IdentitySignable, DeviceRevocation) {
  DeviceRevocation r;
  r.email = "dev@x.io ";
  r.account = "AB";
  r.account_pub = Bytes(32, 0x99);
  r.ed_pub = Bytes(32, 0x66);
  r.ts_nano = std::numeric_limits<int64_t>::min();
  // Neither an encryption key nor a name is signed here: the withdrawal names the device by its
  // signing key alone.
  const std::string want = H("corvane-device-revocation:v1") +  //
                           "00000008" + H("dev@x.io") +         //
                           "00000002" + H("ab") +               //
                           "00000020" + Rep("66", 32) +         //
                           "8000000000000000";
  EXPECT_EQ(HexEncode(DeviceRevocationSignable(r)), want);
}

TEST(IdentitySignable, RecoveryEscrow) {
  RecoveryEscrow e;
  e.email = "E@X.io";
  e.address = " AB";
  e.domain = "X.IO";
  e.sealed = "Sealed Text";
  // 256 is 0x100, so the byte order shows: big-endian ends in 0100, while little-endian would
  // begin with 0001.
  e.ts_nano = 256;
  e.ed_pub = Bytes(32, 0x77);                                 // bound through Address, not signed
  const std::string want = H("corvane-recovery-escrow:v1") +  //
                           "00000006" + H("e@x.io") +         //
                           "00000003" + H(" ab") +            // lower-cased, not trimmed
                           "00000004" + H("x.io") +           // domain lower-cased
                           "0000000b" + H("Sealed Text") +    // as stored
                           "0000000000000100";
  EXPECT_EQ(HexEncode(EscrowSignable(e)), want);
}

// ---- Record checks: each case breaks one step of a valid record ----

class Records : public ::testing::Test {
 protected:
  // The account key signs bindings, device records and escrows; the gateway key signs mailbox
  // proofs. The address is the hash of the account key.
  Records() : account_(KeyFromByte(1)), gateway_(KeyFromByte(2)) {
    address_ = AddressOf(account_.Public());
  }

  // Builds a fresh record on each call, so one case cannot affect the next. Signing comes last
  // because the signature covers the fields set before it.
  Binding binding() const {
    Binding b;
    b.email = "ann@example.org";
    b.address = address_;
    b.display = "Ann Lee";
    b.ed_pub = account_.Public();
    b.enc_pub = Bytes(32, 0x22);
    b.ts_nano = 1'700'000'000'000'000'000;
    sign(b);
    return b;
  }
  // Signs whatever the fields hold now, with account_ even when a case has altered ed_pub. A
  // record with a broken key still gets a signature, and the length check has to catch it.
  void sign(Binding& b) const {
    b.signature = account_.Sign(
        BindingSignable(b.email, b.address, b.display, b.ed_pub, b.enc_pub, b.ts_nano));
  }

  // The short term, 1000 to 2000, lets the expiry tests step across its end by one. The gateway
  // signs, not the account, and its own public key is part of what it signs.
  MailboxProof proof() const {
    MailboxProof p;
    p.email = "ann@example.org";
    p.address = address_;
    p.gateway_pub = gateway_.Public();
    p.ts_nano = 1000;
    p.expires_nano = 2000;
    sign(p);
    return p;
  }
  void sign(MailboxProof& p) const {
    p.signature =
        gateway_.Sign(ProofSignable(p.email, p.address, p.gateway_pub, p.ts_nano, p.expires_nano));
  }

  // The account key signs, while the device's own key, made from byte 3, appears only as ed_pub.
  DeviceCert device() const {
    DeviceCert c;
    c.email = "ann@example.org";
    c.account = address_;
    c.account_pub = account_.Public();
    c.ed_pub = KeyFromByte(3).Public();
    c.enc_pub = Bytes(32, 0x33);
    c.name = "Laptop";
    c.ts_nano = 100;
    sign(c);
    return c;
  }
  void sign(DeviceCert& c) const { c.signature = account_.Sign(DeviceSignable(c)); }

  // Withdraws the device that device() certifies, at time 200 against the certificate's 100. The
  // account signs, not the device being withdrawn.
  DeviceRevocation revocation() const {
    DeviceRevocation r;
    r.email = "ann@example.org";
    r.account = address_;
    r.account_pub = account_.Public();
    r.ed_pub = KeyFromByte(3).Public();
    r.ts_nano = 200;
    sign(r);
    return r;
  }
  void sign(DeviceRevocation& r) const { r.signature = account_.Sign(DeviceRevocationSignable(r)); }

  // The domain has to equal the part of the e-mail after the @, and ed_pub has to hash to the
  // address, so changing one of these alone makes Verify refuse the escrow.
  RecoveryEscrow escrow() const {
    RecoveryEscrow e;
    e.email = "ann@example.org";
    e.address = address_;
    e.domain = "example.org";
    e.sealed = "sealed";
    e.ts_nano = 300;
    e.ed_pub = account_.Public();
    sign(e);
    return e;
  }
  void sign(RecoveryEscrow& e) const { e.signature = account_.Sign(EscrowSignable(e)); }

  // One row of a verification table. The loops build a valid R, apply mutate, sign again if asked,
  // then compare the outcome with want.
  template <typename R>
  struct Case {
    const char* name;
    std::function<void(R&)> mutate;
    // True makes the signature fit the changed record, so only a check on the fields can refuse
    // it. False keeps the old signature, which then fails unless the change leaves the signed
    // bytes as they were.
    bool resign;
    std::string want;  // empty: verifies
  };

  crypto::Ed25519Key account_;
  crypto::Ed25519Key gateway_;
  std::string address_;
};

TEST_F(Records, BindingVerify) {
  const std::string upper = [&] {
    std::string s = address_;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // The "capital" and "surrounding space" rows have the same signed bytes as a valid record, since
  // BindingSignable cleans the e-mail, so only the check for canonical form can refuse them. The
  // upper-case address passes with its old signature because the hash comparison and the signed
  // bytes both ignore its case.
  const Case<Binding> cases[] = {
      {"valid", [](Binding&) {}, false, ""},
      {"bad e-mail", [](Binding& b) { b.email = "ann@example"; }, true,
       "protect: invalid e-mail address"},
      {"capital", [](Binding& b) { b.email = "Ann@example.org"; }, true,
       "protect: e-mail is not in canonical form"},
      {"surrounding space", [](Binding& b) { b.email = " ann@example.org"; }, true,
       "protect: e-mail is not in canonical form"},
      {"display 100 bytes", [](Binding& b) { b.display = std::string(100, 'd'); }, true, ""},
      {"display 101 bytes", [](Binding& b) { b.display = std::string(101, 'd'); }, true,
       "protect: display name too long"},
      {"display 51 two-byte letters",
       [](Binding& b) {
         b.display.clear();
         // 51 letters of two bytes make 102 bytes, past the limit of 100, which shows that the
         // limit counts bytes.
         for (int i = 0; i < 51; ++i) b.display += "\xc3\xa9";
       },
       true, "protect: display name too long"},
      {"short signing key", [](Binding& b) { b.ed_pub.pop_back(); }, true,
       "protect: bad key length"},
      {"long encryption key", [](Binding& b) { b.enc_pub.push_back(0); }, true,
       "protect: bad key length"},
      {"address of another key", [](Binding& b) { b.address = AddressOf(Bytes(32, 9)); }, true,
       "protect: address is not the hash of its signing key"},
      {"upper-case address", [&](Binding& b) { b.address = upper; }, false, ""},
      {"changed time", [](Binding& b) { b.ts_nano++; }, false,
       "protect: binding signature verification failed"},
      {"changed display", [](Binding& b) { b.display = "Eve"; }, false,
       "protect: binding signature verification failed"},
      {"short signature", [](Binding& b) { b.signature.pop_back(); }, false,
       "protect: binding signature verification failed"},
  };
  for (const auto& c : cases) {
    Binding b = binding();
    c.mutate(b);
    // Has to follow the change: the row with a 100-byte display name would otherwise fail on its
    // signature instead of passing.
    if (c.resign) sign(b);
    EXPECT_EQ(Outcome(b.Verify(kHasher)), c.want) << c.name;
  }
  // The cast picks the overload, since a bare nullptr would fit several record types that also
  // take a hasher.
  EXPECT_EQ(Outcome(Verify(static_cast<const Binding*>(nullptr), kHasher)), "protect: nil binding");
}

TEST_F(Records, UpperCaseAddressSignsTheLowerCaseForm) {
  Binding b = binding();
  std::string upper = b.address;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Equal bytes mean that one signature serves both spellings of the address.
  EXPECT_EQ(BindingSignable(b.email, upper, b.display, b.ed_pub, b.enc_pub, b.ts_nano),
            BindingSignable(b.email, b.address, b.display, b.ed_pub, b.enc_pub, b.ts_nano));
}

TEST_F(Records, MailboxProofVerify) {
  // A proof holds no account key to hash, so Verify takes no hasher and a swapped address is
  // caught by the signature. The term must be longer than zero: an expiry of 1000 on a proof
  // issued at 1000 is refused.
  const Case<MailboxProof> cases[] = {
      {"valid", [](MailboxProof&) {}, false, ""},
      {"bad e-mail", [](MailboxProof& p) { p.email = "ann@@example.org"; }, true,
       "protect: invalid e-mail address in proof"},
      {"capital", [](MailboxProof& p) { p.email = "ANN@example.org"; }, true,
       "protect: invalid e-mail address in proof"},
      {"short gateway key", [](MailboxProof& p) { p.gateway_pub.resize(31); }, true,
       "protect: bad gateway key length"},
      {"expires when issued", [](MailboxProof& p) { p.expires_nano = p.ts_nano; }, true,
       "protect: proof expires before it was issued"},
      {"expires before issued", [](MailboxProof& p) { p.expires_nano = p.ts_nano - 1; }, true,
       "protect: proof expires before it was issued"},
      {"changed address", [](MailboxProof& p) { p.address = AddressOf(Bytes(32, 8)); }, false,
       "protect: mailbox proof signature verification failed"},
      {"changed expiry", [](MailboxProof& p) { p.expires_nano++; }, false,
       "protect: mailbox proof signature verification failed"},
  };
  for (const auto& c : cases) {
    MailboxProof p = proof();
    c.mutate(p);
    if (c.resign) sign(p);
    EXPECT_EQ(Outcome(p.Verify()), c.want) << c.name;
  }
  EXPECT_EQ(Outcome(Verify(static_cast<const MailboxProof*>(nullptr))),
            "protect: nil mailbox proof");
}

TEST_F(Records, MailboxProofExpiryAndTrust) {
  const MailboxProof p = proof();
  const Bytes gw = gateway_.Public();
  const TrustTest trust_gateway = [gw](ByteView k) { return Bytes(k.begin(), k.end()) == gw; };
  const TrustTest trust_none = [](ByteView) { return false; };

  // The expiry is exclusive: 1999 is the last valid nanosecond and 2000 the first expired one.
  EXPECT_FALSE(p.Expired(1999));
  EXPECT_TRUE(p.Expired(2000));
  EXPECT_TRUE(p.TrustedBy(trust_gateway, 1999));
  EXPECT_TRUE(p.TrustedBy(trust_gateway, 0));  // before issue is not checked, only expiry
  EXPECT_FALSE(p.TrustedBy(trust_gateway, 2000));
  EXPECT_FALSE(p.TrustedBy(trust_none, 1500));
  // A default-constructed TrustTest trusts no key, and a missing proof, on the next line, is not
  // trusted either.
  EXPECT_FALSE(p.TrustedBy(TrustTest(), 1500));
  EXPECT_FALSE(TrustedBy(nullptr, trust_gateway, 1500));
}

TEST_F(Records, OrganisationProofIsTrustedThroughItsVouchingGateway) {
  // The organisation's term, 500 to 1800, starts and ends before the proof's 1000 to 2000, so the
  // tests can tell which limit applies. Its gateway_pub is the key that trust accepts below.
  auto org = std::make_shared<OrgDomain>();
  org->domain = "example.org";
  org->admin_pub = KeyFromByte(5).Public();
  org->gateway_pub = gateway_.Public();
  org->ts_nano = 500;
  org->expires_nano = 1800;
  MailboxProof p = proof();
  // The proof now names the administrator key, which trust does not accept, so trust can only come
  // through org_auth. Nothing is signed again after this change, because TrustedBy decides on keys
  // and terms; signatures are the business of Verify.
  p.gateway_pub = org->admin_pub;
  p.org_auth = org;

  std::vector<Bytes> asked;
  const Bytes gw = gateway_.Public();
  const TrustTest trust = [&](ByteView k) {
    asked.emplace_back(k.begin(), k.end());
    return Bytes(k.begin(), k.end()) == gw;
  };
  EXPECT_FALSE(p.TrustedBy(trust, 499));  // before the organisation's term
  // 500 is the first nanosecond of the organisation's term and earlier than the proof's own
  // ts_nano of 1000, which does not count against it.
  EXPECT_TRUE(p.TrustedBy(trust, 500));
  EXPECT_TRUE(p.TrustedBy(trust, 1799));
  EXPECT_FALSE(p.TrustedBy(trust, 1800));  // the organisation's term is over
  EXPECT_FALSE(p.TrustedBy(trust, 2000));  // and the proof's
  for (const Bytes& k : asked) EXPECT_EQ(k, gw) << "the administrator key is never asked about";
}

TEST_F(Records, DeviceCertVerify) {
  // The bad device key, bad encryption key and overlong name share one error text, so the row name
  // tells them apart when a test fails. The last two rows keep valid lengths, leaving only the
  // signature to notice the change.
  const Case<DeviceCert> cases[] = {
      {"valid", [](DeviceCert&) {}, false, ""},
      {"bad e-mail", [](DeviceCert& c) { c.email = "ann.example.org"; }, true,
       "protect: invalid e-mail address"},
      {"capital", [](DeviceCert& c) { c.email = "ann@Example.org"; }, true,
       "protect: invalid e-mail address"},
      {"short account key", [](DeviceCert& c) { c.account_pub.resize(31); }, true,
       "protect: bad account key length"},
      {"account of another key", [](DeviceCert& c) { c.account = AddressOf(Bytes(32, 7)); }, true,
       "protect: the account address is not the hash of its key"},
      {"upper-case account",
       [](DeviceCert& c) {
         // DeviceSignable lower-cases the account, so the signature made over the lower-case form
         // still fits.
         for (char& ch : c.account) ch = static_cast<char>(std::toupper(ch));
       },
       false, ""},
      {"short device key", [](DeviceCert& c) { c.ed_pub.resize(31); }, true,
       "protect: a malformed device"},
      {"long encryption key", [](DeviceCert& c) { c.enc_pub.resize(33); }, true,
       "protect: a malformed device"},
      {"name 60 bytes", [](DeviceCert& c) { c.name = std::string(60, 'n'); }, true, ""},
      {"name 61 bytes", [](DeviceCert& c) { c.name = std::string(61, 'n'); }, true,
       "protect: a malformed device"},
      {"account key as device", [](DeviceCert& c) { c.ed_pub = c.account_pub; }, true,
       "protect: the account key is not a device of itself"},
      {"changed name", [](DeviceCert& c) { c.name = "Phone"; }, false,
       "protect: the device certificate's signature does not verify"},
      {"changed encryption key", [](DeviceCert& c) { c.enc_pub[0] ^= 1; }, false,
       "protect: the device certificate's signature does not verify"},
  };
  for (const auto& c : cases) {
    DeviceCert d = device();
    c.mutate(d);
    if (c.resign) sign(d);
    EXPECT_EQ(Outcome(d.Verify(kHasher)), c.want) << c.name;
  }
  EXPECT_EQ(Outcome(Verify(static_cast<const DeviceCert*>(nullptr), kHasher)),
            "protect: nil device certificate");
  // A device's address is the hash of its own signing key, not of the account key that certified
  // it.
  EXPECT_EQ(device().Address(kHasher), AddressOf(KeyFromByte(3).Public()));
}

TEST_F(Records, DeviceRevocationVerify) {
  // The account "00" need not look like an address, because the check compares it with the hash of
  // account_pub.
  const Case<DeviceRevocation> cases[] = {
      {"valid", [](DeviceRevocation&) {}, false, ""},
      {"capital", [](DeviceRevocation& r) { r.email = "Ann@example.org"; }, true,
       "protect: invalid e-mail address"},
      {"long account key", [](DeviceRevocation& r) { r.account_pub.push_back(1); }, true,
       "protect: bad account key length"},
      {"account of another key", [](DeviceRevocation& r) { r.account = "00"; }, true,
       "protect: the account address is not the hash of its key"},
      {"empty device key", [](DeviceRevocation& r) { r.ed_pub.clear(); }, true,
       "protect: a malformed device key"},
      {"changed time", [](DeviceRevocation& r) { r.ts_nano = 1; }, false,
       "protect: the device revocation's signature does not verify"},
  };
  for (const auto& c : cases) {
    DeviceRevocation r = revocation();
    c.mutate(r);
    if (c.resign) sign(r);
    EXPECT_EQ(Outcome(r.Verify(kHasher)), c.want) << c.name;
  }
  EXPECT_EQ(Outcome(Verify(static_cast<const DeviceRevocation*>(nullptr), kHasher)),
            "protect: nil device revocation");
}

TEST_F(Records, RecoveryEscrowVerify) {
  // One text for four faults: a domain that is not lower case, a domain other than the e-mail's,
  // an e-mail that is not canonical and one that is malformed.
  const std::string disagree = "protect: the escrow's address and domain do not agree";
  // Capitals are refused even when signed again, although EscrowSignable lower-cases e-mail and
  // domain and the signature alone would accept them. The sealed text may hold 1 to 4096 bytes;
  // the rows for 0, 4096 and 4097 mark the ends.
  const Case<RecoveryEscrow> cases[] = {
      {"valid", [](RecoveryEscrow&) {}, false, ""},
      {"capital in domain", [](RecoveryEscrow& e) { e.domain = "Example.org"; }, true, disagree},
      {"another domain", [](RecoveryEscrow& e) { e.domain = "example.com"; }, true, disagree},
      {"capital in e-mail", [](RecoveryEscrow& e) { e.email = "ann@EXAMPLE.org"; }, true, disagree},
      {"bad e-mail", [](RecoveryEscrow& e) { e.email = "ann@example.org."; }, true, disagree},
      {"empty sealed", [](RecoveryEscrow& e) { e.sealed.clear(); }, true,
       "protect: the sealed phrase is missing or too large"},
      {"sealed 4096 bytes", [](RecoveryEscrow& e) { e.sealed = std::string(4096, 's'); }, true, ""},
      {"sealed 4097 bytes", [](RecoveryEscrow& e) { e.sealed = std::string(4097, 's'); }, true,
       "protect: the sealed phrase is missing or too large"},
      {"short key", [](RecoveryEscrow& e) { e.ed_pub.resize(16); }, true,
       "protect: bad escrow key length"},
      {"address of another key", [](RecoveryEscrow& e) { e.address = AddressOf(Bytes(32, 1)); },
       true, "protect: the escrow's address is not the hash of its key"},
      {"changed sealed", [](RecoveryEscrow& e) { e.sealed = "other"; }, false,
       "protect: the escrow's signature does not verify"},
  };
  for (const auto& c : cases) {
    RecoveryEscrow e = escrow();
    c.mutate(e);
    if (c.resign) sign(e);
    EXPECT_EQ(Outcome(e.Verify(kHasher)), c.want) << c.name;
  }
  EXPECT_EQ(Outcome(Verify(static_cast<const RecoveryEscrow*>(nullptr), kHasher)),
            "protect: nil escrow");
}

// ---- Identity queries ----

TEST_F(Records, Level) {
  const Bytes gw = gateway_.Public();
  const TrustTest trust = [gw](ByteView k) { return Bytes(k.begin(), k.end()) == gw; };
  Identity id;
  EXPECT_EQ(id.Level(1500, trust), kLevelNone);
  EXPECT_EQ(Level(nullptr, 1500, trust), kLevelNone);

  id.binding = std::make_shared<Binding>(binding());
  EXPECT_EQ(id.Level(1500, trust), kLevelClaimed);  // no proof

  MailboxProof p = proof();
  for (char& c : p.address) c = static_cast<char>(std::toupper(c));
  // make_shared copies p, so later edits to p do not reach the identity until a new proof is made
  // from it.
  id.proof = std::make_shared<MailboxProof>(p);
  EXPECT_EQ(id.Level(1500, trust), kLevelVerified);  // address compared ignoring case
  EXPECT_EQ(id.Level(2000, trust), kLevelClaimed);   // expired
  EXPECT_EQ(id.Level(1500, [](ByteView) { return false; }), kLevelClaimed);

  // The proof is still in its term and from the trusted gateway; only its address differs from the
  // binding's, and that is enough to drop the level to claimed.
  p.address = AddressOf(Bytes(32, 4));  // vouches for another account
  id.proof = std::make_shared<MailboxProof>(p);
  EXPECT_EQ(id.Level(1500, trust), kLevelClaimed);
}

class Devices : public ::testing::Test {
 protected:
  // The binding holds nothing but an address, which is all these device queries need from it.
  // account_ has its own initialiser, so it is ready before this body runs.
  Devices() {
    auto b = std::make_shared<Binding>();
    b->address = account_;
    id_.binding = b;
  }
  // An empty account stands for the fixture's own. The signing key is one byte repeated 32 times,
  // the same bytes that device() hashes, so cert(3, ...) is found under device(3).
  std::shared_ptr<const DeviceCert> cert(uint8_t key, int64_t ts, std::string account = "") {
    DeviceCert c;
    c.account = account.empty() ? account_ : account;
    c.ed_pub = Bytes(32, key);
    c.ts_nano = ts;
    return std::make_shared<const DeviceCert>(c);
  }
  std::shared_ptr<const DeviceRevocation> revoke(uint8_t key, int64_t ts,
                                                 std::string account = "") {
    DeviceRevocation r;
    r.account = account.empty() ? account_ : account;
    r.ed_pub = Bytes(32, key);
    r.ts_nano = ts;
    return std::make_shared<const DeviceRevocation>(r);
  }
  std::string device(uint8_t key) { return AddressOf(Bytes(32, key)); }

  const std::string account_ = AddressOf(Bytes(32, 1));
  Identity id_;
};

TEST_F(Devices, WithdrawnFromTheRevocationTimeOn) {
  id_.devices = {cert(3, 100)};
  id_.device_revocations = {revoke(3, 200)};
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 99), nullptr);  // not yet certified
  // The comparison is between pointers, so the lookup has to return the stored entry itself and
  // not an equal copy.
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 100), id_.devices[0]);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 199), id_.devices[0]);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 200), nullptr);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(4), 150), nullptr);
  // Left out of the active set as soon as the revocation exists, whatever the time.
  EXPECT_TRUE(id_.ActiveDevices().empty());
}

TEST_F(Devices, RevocationOlderThanTheCertificateDoesNotWithdrawIt) {
  id_.devices = {cert(3, 100)};
  // A revocation reaches only certificates issued no later than itself, so one at 99 leaves the
  // certificate of 100 in force.
  id_.device_revocations = {revoke(3, 99)};
  EXPECT_EQ(id_.ActiveDevices().size(), 1u);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 150), id_.devices[0]);

  id_.device_revocations = {revoke(3, 100)};  // the same nanosecond withdraws it
  EXPECT_TRUE(id_.ActiveDevices().empty());
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 150), nullptr);
}

TEST_F(Devices, KeyCertifiedAgainAfterWithdrawal) {
  // Gives the key two terms: the first certificate covers 100 to 199, nothing covers 200 to 299,
  // and the second covers 300 onwards. The revocation at 200 withdraws the first and is too old to
  // touch the second.
  id_.devices = {cert(3, 100), cert(3, 300)};
  id_.device_revocations = {revoke(3, 200)};
  const auto active = id_.ActiveDevices();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], id_.devices[1]);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 150), id_.devices[0]);  // signed before withdrawal
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 250), nullptr);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 350), id_.devices[1]);
}

TEST_F(Devices, OnlyThisAccountsCertificatesAndRevocationsCount) {
  std::string upper = account_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string other = AddressOf(Bytes(32, 2));
  // One of the four entries belongs to another account and one is null, so two remain, and they
  // keep their order in the list.
  id_.devices = {cert(3, 100, other), cert(4, 100, upper), nullptr, cert(5, 100)};
  id_.device_revocations = {revoke(5, 200, other), nullptr};
  const auto active = id_.ActiveDevices();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0], id_.devices[1]);  // account compared ignoring case
  EXPECT_EQ(active[1], id_.devices[3]);  // another account's revocation withdraws nothing
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 150), nullptr);

  std::string upper_device = device(4);
  for (char& c : upper_device) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(id_.DeviceFor(kHasher, upper_device, 150), id_.devices[1]);
}

TEST_F(Devices, NoBindingNoDevices) {
  Identity id;
  // The certificate is in its term, but with no binding there is no account address for it to
  // match.
  id.devices = {cert(3, 100)};
  EXPECT_TRUE(id.ActiveDevices().empty());
  EXPECT_EQ(id.DeviceFor(kHasher, device(3), 150), nullptr);
  EXPECT_TRUE(ActiveDevices(nullptr).empty());
  EXPECT_EQ(DeviceFor(nullptr, kHasher, device(3), 150), nullptr);
}

// ---- JSON ----

TEST(RecordJSON, KeyOrderAndOmittedMembers) {
  Binding b;
  b.email = "ann@example.org";
  b.address = "ab";
  b.ed_pub = {1, 2, 3};
  b.ts_nano = -5;
  b.signature = {0xff};
  // Binary fields are standard base64 with padding: {1, 2, 3} becomes AQID and {0xff} becomes
  // /w==. Times are strings because many JSON readers hold numbers as doubles, which cannot keep
  // every integer above 2^53. The empty display is left out, while the empty enc_pub stays.
  EXPECT_EQ(corvane::ToJSON(b.ToJSON()),
            R"({"email":"ann@example.org","address":"ab","ed_pub":"AQID","enc_pub":"",)"
            R"("ts_nano":"-5","signature":"/w=="})");
  b.display = "Ann";
  EXPECT_EQ(corvane::ToJSON(b.ToJSON()),
            R"({"email":"ann@example.org","address":"ab","display":"Ann","ed_pub":"AQID",)"
            R"("enc_pub":"","ts_nano":"-5","signature":"/w=="})");

  MailboxProof p;
  p.email = "e";
  p.address = "a";
  p.ts_nano = 1;
  p.expires_nano = 2;
  auto org = std::make_shared<OrgDomain>();
  org->domain = "x.org";
  p.org_auth = org;
  EXPECT_EQ(corvane::ToJSON(p.ToJSON()),
            R"({"email":"e","address":"a","gateway_pub":"","ts_nano":"1","expires_nano":"2",)"
            R"("signature":"","org_auth":{"domain":"x.org","name":"","admin_pub":"",)"
            R"("ts_nano":"0","expires_nano":"0","gateway_pub":"","signature":""}})");

  DeviceCert c;
  c.email = "e";
  c.account = "a";
  c.name = "n";
  c.ts_nano = 9;
  EXPECT_EQ(corvane::ToJSON(c.ToJSON()),
            R"({"email":"e","account":"a","account_pub":"","ed_pub":"","enc_pub":"",)"
            R"("name":"n","ts_nano":"9","signature":""})");
  DeviceRevocation r;
  r.email = "e";
  r.account = "a";
  r.ts_nano = 9;
  EXPECT_EQ(corvane::ToJSON(r.ToJSON()),
            R"({"email":"e","account":"a","account_pub":"","ed_pub":"","ts_nano":"9",)"
            R"("signature":""})");
  RecoveryEscrow e;
  e.email = "e";
  e.address = "a";
  e.domain = "d";
  e.sealed = "s";
  e.ts_nano = 9;
  EXPECT_EQ(corvane::ToJSON(e.ToJSON()),
            R"({"email":"e","address":"a","domain":"d","sealed":"s","ts_nano":"9",)"
            R"("ed_pub":"","signature":""})");

  Identity id;
  // A missing binding is written as null, while the other empty members are left out.
  EXPECT_EQ(corvane::ToJSON(id.ToJSON()), R"({"binding":null})");
  auto bare = std::make_shared<Binding>();
  bare->address = "a";
  id.binding = bare;
  id.previous_keys = {KeyChange{"old", 7}};
  id.escrow = std::make_shared<RecoveryEscrow>(e);
  const std::string text = corvane::ToJSON(id.ToJSON());
  EXPECT_EQ(text.find("\"proof\""), std::string::npos);
  EXPECT_EQ(text.find("\"devices\""), std::string::npos);
  // Finding escrow right after previous_keys shows their order and that neither device list is
  // written between them.
  EXPECT_NE(text.find(R"("previous_keys":[{"address":"old","until_ts":"7"}],"escrow":)"),
            std::string::npos);
}

TEST(RecordJSON, IdentityRoundTrip) {
  Identity id;
  auto b = std::make_shared<Binding>();
  b->email = "ann@example.org";
  b->address = "ab";
  b->display = "Ann";
  b->ed_pub = Bytes(32, 1);
  b->enc_pub = Bytes(32, 2);
  // The two ends of int64_t test the time format at its widest. The upper end,
  // 9223372036854775807, has no exact double, so a decoder that went through one would change it.
  b->ts_nano = std::numeric_limits<int64_t>::min();
  b->signature = Bytes(64, 3);
  id.binding = b;
  auto p = std::make_shared<MailboxProof>();
  p->email = "ann@example.org";
  p->address = "ab";
  p->gateway_pub = Bytes(32, 4);
  p->ts_nano = 1;
  p->expires_nano = std::numeric_limits<int64_t>::max();
  p->signature = Bytes(64, 5);
  id.proof = p;
  id.previous_keys = {KeyChange{"cd", 8}, KeyChange{"ef", -8}};
  // Filled in only in part, like the revocation and escrow below: decoding checks the form of a
  // record and leaves key lengths, addresses and signatures to Verify.
  auto c = std::make_shared<DeviceCert>();
  c->email = "x";
  c->name = "Phone";
  id.devices = {c};
  auto r = std::make_shared<DeviceRevocation>();
  r->ts_nano = 3;
  id.device_revocations = {r};
  auto e = std::make_shared<RecoveryEscrow>();
  e->sealed = "s";
  id.escrow = e;
  const std::string text = corvane::ToJSON(id.ToJSON());
  auto back = DecodeRecord<Identity>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Comparing the encoded texts covers the whole identity at once. The reads after it look at the
  // decoded values themselves, where a matching pair of mistakes in encoder and decoder would
  // show.
  EXPECT_EQ(corvane::ToJSON(back->ToJSON()), text);
  EXPECT_EQ(back->binding->ts_nano, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(back->proof->expires_nano, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(back->devices[0]->name, "Phone");
}

TEST(RecordJSON, NullAndMissingMembersAreEmpty) {
  // A null member counts as missing, a null in the list of devices is dropped, and a member with
  // an unknown name is ignored instead of refused.
  auto id = DecodeRecord<Identity>(
      R"({"binding":{"email":null},"proof":null,"previous_keys":[{}, null],)"
      R"("devices":[null],"device_revocations":null,"escrow":null,"unknown":1})");
  ASSERT_TRUE(id.ok()) << id.error().text();
  ASSERT_NE(id->binding, nullptr);
  EXPECT_EQ(id->binding->email, "");
  EXPECT_EQ(id->proof, nullptr);
  EXPECT_EQ(id->previous_keys.size(), 2u);  // entries count even when empty
  EXPECT_TRUE(id->devices.empty());
  EXPECT_EQ(id->escrow, nullptr);
}

TEST(RecordJSON, MalformedRecordsAreErrors) {
  // "AQI" lacks the padding its two bytes need. "AQJ=" has it, but its last letter sets bits that
  // belong to no byte; the proper form of the bytes 1 and 2 is "AQI=".
  struct Case {
    std::string text;
    std::string want;
  } binding_cases[] = {
      {"[]", "protect: binding must be a JSON object"},
      {R"({"email":1})", R"(protect: binding: "email" must be a string)"},
      {R"({"ed_pub":"AQI"})", R"(protect: binding: "ed_pub" is not valid base64)"},
      {R"({"ed_pub":"AQJ="})", R"(protect: binding: "ed_pub" is not valid base64)"},
      {R"({"ed_pub":[1]})", R"(protect: binding: "ed_pub" must be a base64 string)"},
      {R"({"ts_nano":5})",
       R"(protect: binding: "ts_nano" must be a decimal string of nanoseconds)"},
      {R"({"ts_nano":"1e3"})",
       R"(protect: binding: "ts_nano" must be a decimal string of nanoseconds)"},
      {R"({"ts_nano":" 5"})",
       R"(protect: binding: "ts_nano" must be a decimal string of nanoseconds)"},
      {R"({"ts_nano":"9223372036854775808"})",
       R"(protect: binding: "ts_nano" must be a decimal string of nanoseconds)"},
      {R"({"ts_nano":"-9223372036854775809"})",
       R"(protect: binding: "ts_nano" must be a decimal string of nanoseconds)"},
      {R"({"ts_nano":""})",
       R"(protect: binding: "ts_nano" must be a decimal string of nanoseconds)"},
      {R"({"email":"a","email":"b"})", R"(protect: invalid JSON: duplicate key "email")"},
      {R"({"email":"a"} x)", "protect: invalid JSON: unexpected data after the value"},
  };
  for (const Case& c : binding_cases) {
    auto r = DecodeRecord<Binding>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  // The counterpart to the overflow rows: -9223372036854775808 is the lowest int64_t and is
  // accepted, while one less is refused.
  EXPECT_TRUE(DecodeRecord<Binding>(R"({"ts_nano":"-9223372036854775808"})").ok());

  // An error inside a nested record is reported under the innermost record's name, without the
  // path to it: the bad time in proof.org_auth mentions only the organisation record.
  const Case identity_cases[] = {
      {R"({"devices":{}})", R"(protect: identity: "devices" must be a list)"},
      {R"({"devices":[{"ed_pub":7}]})",
       R"(protect: device certificate: "ed_pub" must be a base64 string)"},
      {R"({"proof":{"org_auth":{"ts_nano":1}}})",
       R"(protect: organisation record: "ts_nano" must be a decimal string of nanoseconds)"},
      {R"({"previous_keys":[{"until_ts":"x"}]})",
       R"(protect: key change: "until_ts" must be a decimal string of nanoseconds)"},
      {R"({"escrow":"text"})", "protect: recovery escrow must be a JSON object"},
      {R"({"device_revocations":[1]})", "protect: device revocation must be a JSON object"},
  };
  for (const Case& c : identity_cases) {
    auto r = DecodeRecord<Identity>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
}

TEST_F(Records, DecodedRecordsVerify) {
  // The signatures were made before encoding, so they fit afterwards only if the signed bytes can
  // be rebuilt unchanged from the decoded fields.
  const Binding b = binding();
  auto back = DecodeRecord<Binding>(corvane::ToJSON(b.ToJSON()));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Verify(kHasher).ok());
  const DeviceCert c = device();
  auto back_cert = DecodeRecord<DeviceCert>(corvane::ToJSON(c.ToJSON()));
  ASSERT_TRUE(back_cert.ok());
  EXPECT_TRUE(back_cert->Verify(kHasher).ok());
}

}  // namespace
}  // namespace corvane::protect
