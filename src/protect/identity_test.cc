/*
 * Checks identity records from the outside: the exact bytes they sign, the reasons verification
 * gives for refusing them, who a mailbox proof is trusted by, which devices count at a given time,
 * and the JSON form. The signable tests spell out expected bytes by hand. The Records tests take a
 * validly signed record, change it, sign it again if the case asks for that, and compare the error
 * text. The Devices tests use unsigned records, because the queries under test answer from
 * account, key and time. The JSON tests encode, decode and feed in malformed text.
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

// Handed to the calls that recompute an address from a key. The expected addresses come from
// HashKey, which takes no hasher, so both routes must agree for the valid records to pass.
const crypto::SHA512Hasher kHasher;

using test::KeyFromByte;
// An address is the hex of a signing key's hash. HexEncode gives lower-case digits, as the
// expected strings such as 0000000f require, so tests that want an upper-case address convert it
// themselves.
std::string addressOf(ByteView pub) { return HexEncode(HashKey(pub)); }
// Hex of ASCII text, so the expected layouts below read field by field.
std::string h(std::string_view text) { return HexEncode(AsBytes(text)); }
// n counts bytes, not characters: rep("11", 32) gives 64 hex digits, the hex form of a 32-byte key
// filled with 0x11.
std::string rep(std::string_view hex_byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex_byte;
  return out;
}
// Success becomes the empty string, so one string comparison covers both a passing record and the
// exact text of a refusal.
std::string outcome(const Status& s) { return s.ok() ? "" : s.error().text(); }

// ---- Signable bytes, written out from the record layouts ----

TEST(IdentitySignable, Binding) {
  const Bytes msg = BindingSignable(" Ann@Example.ORG ", "  AB12 ", "Ann", Bytes(32, 0x11),
                                    Bytes(32, 0x22), 0x0102030405060708);
  const std::string want = h("corvane-binding:v1") +            //
                           "0000000f" + h("ann@example.org") +  // canonical e-mail
                           "00000004" + h("ab12") +             // address trimmed, lower
                           "00000003" + h("Ann") +              // display as stored
                           "00000020" + rep("11", 32) +         // ed_pub
                           "00000020" + rep("22", 32) +         // enc_pub
                           "0102030405060708";                  // ts_nano
  EXPECT_EQ(HexEncode(msg), want);
}

TEST(IdentitySignable, MailboxProof) {
  // Building the bytes does not judge the times: an expiry of -1 with an issue time of 1 still
  // encodes. Refusing that order is left to Verify.
  const Bytes msg = ProofSignable("Bob@X.io", " CD34 ", Bytes(32, 0x33), 1, -1);
  // Each of the five record kinds has its own label, so a signature over one kind cannot stand for
  // another whose fields happen to match.
  const std::string want = h("corvane-mailbox-proof:v1") +  //
                           "00000008" + h("bob@x.io") +     //
                           "00000004" + h("cd34") +         //
                           "00000020" + rep("33", 32) +     //
                           "0000000000000001" +             // ts_nano
                           "ffffffffffffffff";              // expires_nano, two's complement
  EXPECT_EQ(HexEncode(msg), want);
}

TEST(IdentitySignable, DeviceCert) {
  DeviceCert c;
  c.Email = "Dev@X.io";
  c.Account = " AB";
  c.AccountPub = Bytes(32, 0x99);  // bound through Account, not signed
  c.EdPub = Bytes(32, 0x44);
  c.EncPub = Bytes(32, 0x55);
  // The count is in bytes: six for Laptop, one for the space and two for the UTF-8 letter make
  // nine.
  c.Name = "Laptop \xc3\x89";
  c.TsNano = std::numeric_limits<int64_t>::max();
  const std::string want = h("corvane-device:v1") +             //
                           "00000008" + h("dev@x.io") +         //
                           "00000003" + h(" ab") +              // lower-cased, not trimmed
                           "00000020" + rep("44", 32) +         // ed_pub
                           "00000020" + rep("55", 32) +         // enc_pub
                           "00000009" + h("Laptop \xc3\x89") +  // name as stored
                           "7fffffffffffffff";
  EXPECT_EQ(HexEncode(DeviceSignable(c)), want);
}

TEST(IdentitySignable, DeviceRevocation) {
  DeviceRevocation r;
  // The trailing space is dropped before counting, so nine characters go in and eight are signed.
  // The e-mail is trimmed here, while the Account field of a certificate is not.
  r.Email = "dev@x.io ";
  r.Account = "AB";
  r.AccountPub = Bytes(32, 0x99);
  r.EdPub = Bytes(32, 0x66);
  r.TsNano = std::numeric_limits<int64_t>::min();
  // AccountPub is filled with 0x99 yet has no place in the expected bytes. The signature reaches
  // it through Account, which Verify requires to be the hash of that key.
  const std::string want = h("corvane-device-revocation:v1") +  //
                           "00000008" + h("dev@x.io") +         //
                           "00000002" + h("ab") +               //
                           "00000020" + rep("66", 32) +         //
                           "8000000000000000";
  EXPECT_EQ(HexEncode(DeviceRevocationSignable(r)), want);
}

TEST(IdentitySignable, RecoveryEscrow) {
  RecoveryEscrow e;
  e.Email = "E@X.io";
  e.Address = " AB";
  e.Domain = "X.IO";
  e.Sealed = "Sealed Text";
  // 256 is 0x0100, so its last two bytes differ and a wrong byte order would show.
  e.TsNano = 256;
  e.EdPub = Bytes(32, 0x77);                                  // bound through Address, not signed
  const std::string want = h("corvane-recovery-escrow:v1") +  //
                           "00000006" + h("e@x.io") +         //
                           "00000003" + h(" ab") +            // lower-cased, not trimmed
                           "00000004" + h("x.io") +           // domain lower-cased
                           "0000000b" + h("Sealed Text") +    // as stored
                           "0000000000000100";
  EXPECT_EQ(HexEncode(EscrowSignable(e)), want);
}

// ---- Record checks: each case breaks one step of a valid record ----

class Records : public ::testing::Test {
 protected:
  // account_ signs bindings, device certificates, revocations and escrows; gateway_ signs mailbox
  // proofs. address_ is set in the body, when account_ already exists, and must stay the hash of
  // its public key or the valid records stop verifying.
  Records() : account_(KeyFromByte(1)), gateway_(KeyFromByte(2)) {
    address_ = addressOf(account_.Public());
  }

  // Returns a record that verifies as it stands. The fields are filled before sign because the
  // signature covers them; a field set afterwards would leave the signature stale.
  Binding binding() const {
    Binding b;
    b.Email = "ann@example.org";
    b.Address = address_;
    b.Display = "Ann Lee";
    b.EdPub = account_.Public();
    // Filler of the right length is enough: the valid case verifies with it, and no matching
    // private key is needed.
    b.EncPub = Bytes(32, 0x22);
    b.TsNano = 1'700'000'000'000'000'000;
    sign(b);
    return b;
  }
  // Overloaded for each record type, so a test can change a record and call sign again to replace
  // its Signature. Signing accepts broken fields. That lets a table row rule out a stale signature
  // as the cause of a refusal.
  void sign(Binding& b) const {
    b.Signature =
        account_.Sign(BindingSignable(b.Email, b.Address, b.Display, b.EdPub, b.EncPub, b.TsNano));
  }

  // The term runs from 1000 to 2000. The expiry, trust and level tests use these numbers directly,
  // so changing them here moves those boundaries.
  MailboxProof proof() const {
    MailboxProof p;
    p.Email = "ann@example.org";
    p.Address = address_;
    p.GatewayPub = gateway_.Public();
    p.TsNano = 1000;
    p.ExpiresNano = 2000;
    sign(p);
    return p;
  }
  // Signed with the gateway's key, whose public half is in GatewayPub, and not with the account's:
  // the proof is the gateway's statement about an e-mail and an address.
  void sign(MailboxProof& p) const {
    p.Signature =
        gateway_.Sign(ProofSignable(p.Email, p.Address, p.GatewayPub, p.TsNano, p.ExpiresNano));
  }

  // Account and AccountPub must belong together by hash, while EdPub must be a different key,
  // since Verify refuses an account key certified as its own device.
  DeviceCert device() const {
    DeviceCert c;
    c.Email = "ann@example.org";
    c.Account = address_;
    c.AccountPub = account_.Public();
    c.EdPub = KeyFromByte(3).Public();
    c.EncPub = Bytes(32, 0x33);
    c.Name = "Laptop";
    c.TsNano = 100;
    sign(c);
    return c;
  }
  void sign(DeviceCert& c) const { c.Signature = account_.Sign(DeviceSignable(c)); }

  // Names the same device key as device(), and it is again the account key that signs, so a device
  // needs no part in its own withdrawal.
  DeviceRevocation revocation() const {
    DeviceRevocation r;
    r.Email = "ann@example.org";
    r.Account = address_;
    r.AccountPub = account_.Public();
    r.EdPub = KeyFromByte(3).Public();
    r.TsNano = 200;
    sign(r);
    return r;
  }
  void sign(DeviceRevocation& r) const { r.Signature = account_.Sign(DeviceRevocationSignable(r)); }

  // Domain has to equal the part of Email after the @ exactly, including case, or Verify refuses
  // the record.
  RecoveryEscrow escrow() const {
    RecoveryEscrow e;
    e.Email = "ann@example.org";
    e.Address = address_;
    e.Domain = "example.org";
    e.Sealed = "sealed";
    e.TsNano = 300;
    e.EdPub = account_.Public();
    sign(e);
    return e;
  }
  void sign(RecoveryEscrow& e) const { e.Signature = account_.Sign(EscrowSignable(e)); }

  // One row of a verification table. mutate changes a freshly built valid record. With resign true
  // the signature matches the changed fields, so a refusal must come from a field rule. With
  // resign false the old signature stays, either to show that the change breaks it or to show that
  // the change leaves the signed bytes alone.
  template <typename R>
  struct Case {
    const char* name;
    // A std::function and not a plain function pointer, because the upper-case address row
    // captures a local string.
    std::function<void(R&)> mutate;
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
    // The cast to unsigned char keeps toupper defined where char is signed and the value is
    // negative.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // The capital and surrounding-space rows depend on the canonical-form check: BindingSignable
  // trims and lower-cases the e-mail, so the signature would match either way. An upper-case
  // address is accepted with the old signature, because its comparison ignores case and the signed
  // form is lower-case. The 100 and 101 byte rows mark both sides of the display limit.
  const Case<Binding> cases[] = {
      {"valid", [](Binding&) {}, false, ""},
      {"bad e-mail", [](Binding& b) { b.Email = "ann@example"; }, true,
       "protect: invalid e-mail address"},
      {"capital", [](Binding& b) { b.Email = "Ann@example.org"; }, true,
       "protect: e-mail is not in canonical form"},
      {"surrounding space", [](Binding& b) { b.Email = " ann@example.org"; }, true,
       "protect: e-mail is not in canonical form"},
      {"display 100 bytes", [](Binding& b) { b.Display = std::string(100, 'd'); }, true, ""},
      {"display 101 bytes", [](Binding& b) { b.Display = std::string(101, 'd'); }, true,
       "protect: display name too long"},
      {"display 51 two-byte letters",
       [](Binding& b) {
         // Each letter is two bytes in UTF-8, so 51 of them make 102 bytes and exceed the limit of
         // 100, which therefore counts bytes and not letters.
         b.Display.clear();
         for (int i = 0; i < 51; ++i) b.Display += "\xc3\xa9";
       },
       true, "protect: display name too long"},
      {"short signing key", [](Binding& b) { b.EdPub.pop_back(); }, true,
       "protect: bad key length"},
      {"long encryption key", [](Binding& b) { b.EncPub.push_back(0); }, true,
       "protect: bad key length"},
      {"address of another key", [](Binding& b) { b.Address = addressOf(Bytes(32, 9)); }, true,
       "protect: address is not the hash of its signing key"},
      {"upper-case address", [&](Binding& b) { b.Address = upper; }, false, ""},
      {"changed time", [](Binding& b) { b.TsNano++; }, false,
       "protect: binding signature verification failed"},
      {"changed display", [](Binding& b) { b.Display = "Eve"; }, false,
       "protect: binding signature verification failed"},
      {"short signature", [](Binding& b) { b.Signature.pop_back(); }, false,
       "protect: binding signature verification failed"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so one row's change cannot leak into the next.
    Binding b = binding();
    c.mutate(b);
    // Signing has to follow the change; before it, the signature would cover the old fields and
    // hide the rule being tested.
    if (c.resign) sign(b);
    EXPECT_EQ(outcome(b.Verify(kHasher)), c.want) << c.name;
  }
  // The cast selects the overload: a bare nullptr would fit several of the record pointer types
  // that Verify accepts.
  EXPECT_EQ(outcome(Verify(static_cast<const Binding*>(nullptr), kHasher)), "protect: nil binding");
}

TEST_F(Records, UpperCaseAddressSignsTheLowerCaseForm) {
  Binding b = binding();
  std::string upper = b.Address;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The two calls differ in nothing but the case of the address. Equal bytes mean that a signature
  // made over one spelling holds for the other.
  EXPECT_EQ(BindingSignable(b.Email, upper, b.Display, b.EdPub, b.EncPub, b.TsNano),
            BindingSignable(b.Email, b.Address, b.Display, b.EdPub, b.EncPub, b.TsNano));
}

TEST_F(Records, MailboxProofVerify) {
  // An expiry equal to the issue time is refused as well, so a valid proof has a term of at least
  // one nanosecond. The proof carries no account key to hash, so a changed address shows up
  // through the signature, and matching it to a binding is left to Level. A capital letter gives
  // the same text as a malformed e-mail, unlike in a binding.
  const Case<MailboxProof> cases[] = {
      {"valid", [](MailboxProof&) {}, false, ""},
      {"bad e-mail", [](MailboxProof& p) { p.Email = "ann@@example.org"; }, true,
       "protect: invalid e-mail address in proof"},
      {"capital", [](MailboxProof& p) { p.Email = "ANN@example.org"; }, true,
       "protect: invalid e-mail address in proof"},
      {"short gateway key", [](MailboxProof& p) { p.GatewayPub.resize(31); }, true,
       "protect: bad gateway key length"},
      {"expires when issued", [](MailboxProof& p) { p.ExpiresNano = p.TsNano; }, true,
       "protect: proof expires before it was issued"},
      {"expires before issued", [](MailboxProof& p) { p.ExpiresNano = p.TsNano - 1; }, true,
       "protect: proof expires before it was issued"},
      {"changed address", [](MailboxProof& p) { p.Address = addressOf(Bytes(32, 8)); }, false,
       "protect: mailbox proof signature verification failed"},
      {"changed expiry", [](MailboxProof& p) { p.ExpiresNano++; }, false,
       "protect: mailbox proof signature verification failed"},
  };
  for (const auto& c : cases) {
    MailboxProof p = proof();
    c.mutate(p);
    if (c.resign) sign(p);
    EXPECT_EQ(outcome(p.Verify()), c.want) << c.name;
  }
  EXPECT_EQ(outcome(Verify(static_cast<const MailboxProof*>(nullptr))),
            "protect: nil mailbox proof");
}

TEST_F(Records, MailboxProofExpiryAndTrust) {
  const MailboxProof p = proof();
  const Bytes gw = gateway_.Public();
  // Says yes to exactly one key, the gateway's. It copies the bytes out of the view to compare
  // them with an owned key.
  const TrustTest trust_gateway = [gw](ByteView k) { return Bytes(k.begin(), k.end()) == gw; };
  const TrustTest trust_none = [](ByteView) { return false; };

  // The expiry instant is outside the term: with ExpiresNano at 2000 the proof is live at 1999 and
  // expired at 2000.
  EXPECT_FALSE(p.Expired(1999));
  EXPECT_TRUE(p.Expired(2000));
  EXPECT_TRUE(p.TrustedBy(trust_gateway, 1999));
  EXPECT_TRUE(p.TrustedBy(trust_gateway, 0));  // before issue is not checked, only expiry
  EXPECT_FALSE(p.TrustedBy(trust_gateway, 2000));
  EXPECT_FALSE(p.TrustedBy(trust_none, 1500));
  // An empty test counts as trusting nobody, and a null proof is untrusted; neither is an error
  // the caller has to handle.
  EXPECT_FALSE(p.TrustedBy(TrustTest(), 1500));
  EXPECT_FALSE(TrustedBy(nullptr, trust_gateway, 1500));
}

TEST_F(Records, OrganisationProofIsTrustedThroughItsVouchingGateway) {
  // The organisation's term, 500 to 1800, ends before the proof's at 2000, so the assertions can
  // tell which of the two terms decides.
  auto org = std::make_shared<OrgDomain>();
  org->Domain = "example.org";
  org->AdminPub = KeyFromByte(5).Public();
  org->GatewayPub = gateway_.Public();
  org->TsNano = 500;
  org->ExpiresNano = 1800;
  MailboxProof p = proof();
  // The proof now names the administrator's key but keeps its earlier signature, and the
  // organisation record has none. TrustedBy still answers true within the term, so it judges keys
  // and times; checking signatures is the separate job of Verify.
  p.GatewayPub = org->AdminPub;
  p.OrgAuth = org;

  std::vector<Bytes> asked;
  const Bytes gw = gateway_.Public();
  // Notes each key it is asked about, so the loop at the end can show that the question concerned
  // the vouching gateway and not the key in the proof.
  const TrustTest trust = [&](ByteView k) {
    asked.emplace_back(k.begin(), k.end());
    return Bytes(k.begin(), k.end()) == gw;
  };
  EXPECT_FALSE(p.TrustedBy(trust, 499));  // before the organisation's term
  // The organisation's start is inclusive. The proof was issued at 1000 and is accepted at 500, so
  // the lower bound comes from the organisation record alone.
  EXPECT_TRUE(p.TrustedBy(trust, 500));
  EXPECT_TRUE(p.TrustedBy(trust, 1799));
  EXPECT_FALSE(p.TrustedBy(trust, 1800));  // the organisation's term is over
  EXPECT_FALSE(p.TrustedBy(trust, 2000));  // and the proof's
  for (const Bytes& k : asked) EXPECT_EQ(k, gw) << "the administrator key is never asked about";
}

TEST_F(Records, DeviceCertVerify) {
  // Wrong key lengths and an overlong name share the text for a malformed device, so the row's
  // name is what tells them apart in a failure. The name limit is 60 bytes, tested at 60 and 61.
  // The last two rows keep the old signature to show that it covers the name and the encryption
  // key.
  const Case<DeviceCert> cases[] = {
      {"valid", [](DeviceCert&) {}, false, ""},
      {"bad e-mail", [](DeviceCert& c) { c.Email = "ann.example.org"; }, true,
       "protect: invalid e-mail address"},
      {"capital", [](DeviceCert& c) { c.Email = "ann@Example.org"; }, true,
       "protect: invalid e-mail address"},
      {"short account key", [](DeviceCert& c) { c.AccountPub.resize(31); }, true,
       "protect: bad account key length"},
      {"account of another key", [](DeviceCert& c) { c.Account = addressOf(Bytes(32, 7)); }, true,
       "protect: the account address is not the hash of its key"},
      {"upper-case account",
       [](DeviceCert& c) {
         // The signature is left alone: DeviceSignable lower-cases Account, so the signed bytes
         // stay the same, and the comparison with the key's hash ignores case.
         for (char& ch : c.Account) ch = static_cast<char>(std::toupper(ch));
       },
       false, ""},
      {"short device key", [](DeviceCert& c) { c.EdPub.resize(31); }, true,
       "protect: a malformed device"},
      {"long encryption key", [](DeviceCert& c) { c.EncPub.resize(33); }, true,
       "protect: a malformed device"},
      {"name 60 bytes", [](DeviceCert& c) { c.Name = std::string(60, 'n'); }, true, ""},
      {"name 61 bytes", [](DeviceCert& c) { c.Name = std::string(61, 'n'); }, true,
       "protect: a malformed device"},
      {"account key as device", [](DeviceCert& c) { c.EdPub = c.AccountPub; }, true,
       "protect: the account key is not a device of itself"},
      {"changed name", [](DeviceCert& c) { c.Name = "Phone"; }, false,
       "protect: the device certificate's signature does not verify"},
      {"changed encryption key", [](DeviceCert& c) { c.EncPub[0] ^= 1; }, false,
       "protect: the device certificate's signature does not verify"},
  };
  for (const auto& c : cases) {
    DeviceCert d = device();
    c.mutate(d);
    if (c.resign) sign(d);
    EXPECT_EQ(outcome(d.Verify(kHasher)), c.want) << c.name;
  }
  EXPECT_EQ(outcome(Verify(static_cast<const DeviceCert*>(nullptr), kHasher)),
            "protect: nil device certificate");
  // A device's address is the hash of its own signing key, not of the account key that certified
  // it.
  EXPECT_EQ(device().Address(kHasher), addressOf(KeyFromByte(3).Public()));
}

TEST_F(Records, DeviceRevocationVerify) {
  // The changed-time row matters because withdrawal counts from TsNano: an unsigned time could be
  // moved to reach more or fewer of the account's certificates.
  const Case<DeviceRevocation> cases[] = {
      {"valid", [](DeviceRevocation&) {}, false, ""},
      {"capital", [](DeviceRevocation& r) { r.Email = "Ann@example.org"; }, true,
       "protect: invalid e-mail address"},
      {"long account key", [](DeviceRevocation& r) { r.AccountPub.push_back(1); }, true,
       "protect: bad account key length"},
      {"account of another key", [](DeviceRevocation& r) { r.Account = "00"; }, true,
       "protect: the account address is not the hash of its key"},
      {"empty device key", [](DeviceRevocation& r) { r.EdPub.clear(); }, true,
       "protect: a malformed device key"},
      {"changed time", [](DeviceRevocation& r) { r.TsNano = 1; }, false,
       "protect: the device revocation's signature does not verify"},
  };
  for (const auto& c : cases) {
    DeviceRevocation r = revocation();
    c.mutate(r);
    if (c.resign) sign(r);
    EXPECT_EQ(outcome(r.Verify(kHasher)), c.want) << c.name;
  }
  EXPECT_EQ(outcome(Verify(static_cast<const DeviceRevocation*>(nullptr), kHasher)),
            "protect: nil device revocation");
}

TEST_F(Records, RecoveryEscrowVerify) {
  // Four rows share this text: a malformed e-mail, one with a capital, and a domain that differs
  // from the e-mail's by case or by name. EscrowSignable lower-cases both fields, so for the
  // capital rows the signature would match and the refusal comes from comparing the stored text.
  const std::string disagree = "protect: the escrow's address and domain do not agree";
  // The sealed text must hold between 1 and 4096 bytes; the rows test empty, 4096 and 4097.
  const Case<RecoveryEscrow> cases[] = {
      {"valid", [](RecoveryEscrow&) {}, false, ""},
      {"capital in domain", [](RecoveryEscrow& e) { e.Domain = "Example.org"; }, true, disagree},
      {"another domain", [](RecoveryEscrow& e) { e.Domain = "example.com"; }, true, disagree},
      {"capital in e-mail", [](RecoveryEscrow& e) { e.Email = "ann@EXAMPLE.org"; }, true, disagree},
      {"bad e-mail", [](RecoveryEscrow& e) { e.Email = "ann@example.org."; }, true, disagree},
      {"empty sealed", [](RecoveryEscrow& e) { e.Sealed.clear(); }, true,
       "protect: the sealed phrase is missing or too large"},
      {"sealed 4096 bytes", [](RecoveryEscrow& e) { e.Sealed = std::string(4096, 's'); }, true, ""},
      {"sealed 4097 bytes", [](RecoveryEscrow& e) { e.Sealed = std::string(4097, 's'); }, true,
       "protect: the sealed phrase is missing or too large"},
      {"short key", [](RecoveryEscrow& e) { e.EdPub.resize(16); }, true,
       "protect: bad escrow key length"},
      {"address of another key", [](RecoveryEscrow& e) { e.Address = addressOf(Bytes(32, 1)); },
       true, "protect: the escrow's address is not the hash of its key"},
      {"changed sealed", [](RecoveryEscrow& e) { e.Sealed = "other"; }, false,
       "protect: the escrow's signature does not verify"},
  };
  for (const auto& c : cases) {
    RecoveryEscrow e = escrow();
    c.mutate(e);
    if (c.resign) sign(e);
    EXPECT_EQ(outcome(e.Verify(kHasher)), c.want) << c.name;
  }
  EXPECT_EQ(outcome(Verify(static_cast<const RecoveryEscrow*>(nullptr), kHasher)),
            "protect: nil escrow");
}

// ---- Identity queries ----

TEST_F(Records, Level) {
  // Without a binding there is no level at all. A binding alone is a claim, and it counts as
  // verified when a live, trusted proof names the same address. A proof that fails any of these
  // leaves the claim in place and does not lower it to none.
  const Bytes gw = gateway_.Public();
  const TrustTest trust = [gw](ByteView k) { return Bytes(k.begin(), k.end()) == gw; };
  Identity id;
  EXPECT_EQ(id.Level(1500, trust), kLevelNone);
  EXPECT_EQ(Level(nullptr, 1500, trust), kLevelNone);

  id.Binding = std::make_shared<Binding>(binding());
  EXPECT_EQ(id.Level(1500, trust), kLevelClaimed);  // no proof

  MailboxProof p = proof();
  for (char& c : p.Address) c = static_cast<char>(std::toupper(c));
  // id holds a copy, so later changes to p do not reach it; the next proof has to be stored anew.
  id.Proof = std::make_shared<MailboxProof>(p);
  EXPECT_EQ(id.Level(1500, trust), kLevelVerified);  // address compared ignoring case
  EXPECT_EQ(id.Level(2000, trust), kLevelClaimed);   // expired
  EXPECT_EQ(id.Level(1500, [](ByteView) { return false; }), kLevelClaimed);

  p.Address = addressOf(Bytes(32, 4));  // vouches for another account
  id.Proof = std::make_shared<MailboxProof>(p);
  EXPECT_EQ(id.Level(1500, trust), kLevelClaimed);
}

// Provides an identity whose binding holds just an address, with helpers for certificates and
// revocations that carry account, key and time. Nothing is signed, as the device queries answer
// without verifying.
class Devices : public ::testing::Test {
 protected:
  Devices() {
    auto b = std::make_shared<Binding>();
    b->Address = account_;
    id_.Binding = b;
  }
  // key is one byte repeated 32 times, so a small number names a device throughout a test. An
  // empty account means the identity's own.
  std::shared_ptr<const DeviceCert> cert(uint8_t key, int64_t ts, std::string account = "") {
    DeviceCert c;
    c.Account = account.empty() ? account_ : account;
    c.EdPub = Bytes(32, key);
    c.TsNano = ts;
    return std::make_shared<const DeviceCert>(c);
  }
  // Takes the same key byte as cert, so revoke(3, 200) concerns the device made by cert(3, 100).
  std::shared_ptr<const DeviceRevocation> revoke(uint8_t key, int64_t ts,
                                                 std::string account = "") {
    DeviceRevocation r;
    r.Account = account.empty() ? account_ : account;
    r.EdPub = Bytes(32, key);
    r.TsNano = ts;
    return std::make_shared<const DeviceRevocation>(r);
  }
  // DeviceFor looks a device up by address, so this must hash the same 32 bytes that cert and
  // revoke put in EdPub.
  std::string device(uint8_t key) { return addressOf(Bytes(32, key)); }

  const std::string account_ = addressOf(Bytes(32, 1));
  Identity id_;
};

TEST_F(Devices, WithdrawnFromTheRevocationTimeOn) {
  id_.Devices = {cert(3, 100)};
  id_.DeviceRevocations = {revoke(3, 200)};
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 99), nullptr);  // not yet certified
  // The result is compared with the list entry as a pointer, so DeviceFor must hand back the
  // stored record and not an equal copy. The certificate counts from its own time on: 100 finds
  // it, 99 does not.
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 100), id_.Devices[0]);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 199), id_.Devices[0]);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 200), nullptr);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(4), 150), nullptr);
  // Left out of the active set as soon as the revocation exists, whatever the time.
  EXPECT_TRUE(id_.ActiveDevices().empty());
}

TEST_F(Devices, RevocationOlderThanTheCertificateDoesNotWithdrawIt) {
  id_.Devices = {cert(3, 100)};
  // A revocation reaches certificates issued at or before its own time. At 99 it leaves the
  // certificate from 100 standing; otherwise an old withdrawal would block a key certified again
  // later.
  id_.DeviceRevocations = {revoke(3, 99)};
  EXPECT_EQ(id_.ActiveDevices().size(), 1u);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 150), id_.Devices[0]);

  id_.DeviceRevocations = {revoke(3, 100)};  // the same nanosecond withdraws it
  EXPECT_TRUE(id_.ActiveDevices().empty());
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 150), nullptr);
}

TEST_F(Devices, KeyCertifiedAgainAfterWithdrawal) {
  // The same key is certified at 100, withdrawn at 200 and certified again at 300. Each
  // certificate has to be weighed on its own: the revocation ends the first and, being older, does
  // not touch the second.
  id_.Devices = {cert(3, 100), cert(3, 300)};
  id_.DeviceRevocations = {revoke(3, 200)};
  const auto active = id_.ActiveDevices();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], id_.Devices[1]);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 150), id_.Devices[0]);  // signed before withdrawal
  // 250 falls in the gap, with the first certificate ended at 200 and the second starting at 300.
  // At 350 both have started, but the first is withdrawn, so the second must be returned.
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 250), nullptr);
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 350), id_.Devices[1]);
}

TEST_F(Devices, OnlyThisAccountsCertificatesAndRevocationsCount) {
  std::string upper = account_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string other = addressOf(Bytes(32, 2));
  // In order: another account's device, one of this account with the address in upper case, a null
  // entry to be skipped, and a plain one. Entries 1 and 3 should remain, in list order.
  id_.Devices = {cert(3, 100, other), cert(4, 100, upper), nullptr, cert(5, 100)};
  id_.DeviceRevocations = {revoke(5, 200, other), nullptr};
  const auto active = id_.ActiveDevices();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0], id_.Devices[1]);  // account compared ignoring case
  EXPECT_EQ(active[1], id_.Devices[3]);  // another account's revocation withdraws nothing
  EXPECT_EQ(id_.DeviceFor(kHasher, device(3), 150), nullptr);

  std::string upper_device = device(4);
  for (char& c : upper_device) c = static_cast<char>(std::toupper(c));
  // The device address is matched ignoring case too, like the account.
  EXPECT_EQ(id_.DeviceFor(kHasher, upper_device, 150), id_.Devices[1]);
}

TEST_F(Devices, NoBindingNoDevices) {
  Identity id;
  // The certificate names a real account, but without a binding there is no address to compare it
  // with, so the identity has no devices.
  id.Devices = {cert(3, 100)};
  EXPECT_TRUE(id.ActiveDevices().empty());
  EXPECT_EQ(id.DeviceFor(kHasher, device(3), 150), nullptr);
  EXPECT_TRUE(ActiveDevices(nullptr).empty());
  EXPECT_EQ(DeviceFor(nullptr, kHasher, device(3), 150), nullptr);
}

// ---- JSON ----

TEST(RecordJSON, KeyOrderAndOmittedMembers) {
  Binding b;
  b.Email = "ann@example.org";
  b.Address = "ab";
  b.EdPub = {1, 2, 3};
  b.TsNano = -5;
  b.Signature = {0xff};
  // Key order is part of the expected text. Bytes are written in base64 with padding: 01 02 03
  // gives AQID and the single byte ff gives /w==. Times are decimal strings, which spares 64-bit
  // values the rounding of readers that hold JSON numbers as doubles. An empty display is left
  // out, while an empty key is still written.
  EXPECT_EQ(corvane::ToJSON(b.ToJSON()),
            R"({"email":"ann@example.org","address":"ab","ed_pub":"AQID","enc_pub":"",)"
            R"("ts_nano":"-5","signature":"/w=="})");
  b.Display = "Ann";
  EXPECT_EQ(corvane::ToJSON(b.ToJSON()),
            R"({"email":"ann@example.org","address":"ab","display":"Ann","ed_pub":"AQID",)"
            R"("enc_pub":"","ts_nano":"-5","signature":"/w=="})");

  MailboxProof p;
  p.Email = "e";
  p.Address = "a";
  p.TsNano = 1;
  p.ExpiresNano = 2;
  auto org = std::make_shared<OrgDomain>();
  org->Domain = "x.org";
  p.OrgAuth = org;
  // The organisation record is nested in the proof, and its empty members are written out, not
  // omitted.
  EXPECT_EQ(corvane::ToJSON(p.ToJSON()),
            R"({"email":"e","address":"a","gateway_pub":"","ts_nano":"1","expires_nano":"2",)"
            R"("signature":"","org_auth":{"domain":"x.org","name":"","admin_pub":"",)"
            R"("ts_nano":"0","expires_nano":"0","gateway_pub":"","signature":""}})");

  DeviceCert c;
  c.Email = "e";
  c.Account = "a";
  c.Name = "n";
  c.TsNano = 9;
  EXPECT_EQ(corvane::ToJSON(c.ToJSON()),
            R"({"email":"e","account":"a","account_pub":"","ed_pub":"","enc_pub":"",)"
            R"("name":"n","ts_nano":"9","signature":""})");
  DeviceRevocation r;
  r.Email = "e";
  r.Account = "a";
  r.TsNano = 9;
  EXPECT_EQ(corvane::ToJSON(r.ToJSON()),
            R"({"email":"e","account":"a","account_pub":"","ed_pub":"","ts_nano":"9",)"
            R"("signature":""})");
  RecoveryEscrow e;
  e.Email = "e";
  e.Address = "a";
  e.Domain = "d";
  e.Sealed = "s";
  e.TsNano = 9;
  EXPECT_EQ(corvane::ToJSON(e.ToJSON()),
            R"({"email":"e","address":"a","domain":"d","sealed":"s","ts_nano":"9",)"
            R"("ed_pub":"","signature":""})");

  Identity id;
  // binding is written even when it is absent, as null; the other members are left out when there
  // is nothing in them.
  EXPECT_EQ(corvane::ToJSON(id.ToJSON()), R"({"binding":null})");
  auto bare = std::make_shared<Binding>();
  bare->Address = "a";
  id.Binding = bare;
  id.PreviousKeys = {KeyChange{"old", 7}};
  id.Escrow = std::make_shared<RecoveryEscrow>(e);
  const std::string text = corvane::ToJSON(id.ToJSON());
  EXPECT_EQ(text.find("\"proof\""), std::string::npos);
  EXPECT_EQ(text.find("\"devices\""), std::string::npos);
  // The match runs on into the escrow key, which also shows that nothing is written between the
  // two members.
  EXPECT_NE(text.find(R"("previous_keys":[{"address":"old","until_ts":"7"}],"escrow":)"),
            std::string::npos);
}

TEST(RecordJSON, IdentityRoundTrip) {
  Identity id;
  auto b = std::make_shared<Binding>();
  b->Email = "ann@example.org";
  b->Address = "ab";
  b->Display = "Ann";
  b->EdPub = Bytes(32, 1);
  b->EncPub = Bytes(32, 2);
  // The extreme values, here and in the proof's expiry, would lose digits if a time passed through
  // a double on the way.
  b->TsNano = std::numeric_limits<int64_t>::min();
  b->Signature = Bytes(64, 3);
  id.Binding = b;
  auto p = std::make_shared<MailboxProof>();
  p->Email = "ann@example.org";
  p->Address = "ab";
  p->GatewayPub = Bytes(32, 4);
  p->TsNano = 1;
  p->ExpiresNano = std::numeric_limits<int64_t>::max();
  p->Signature = Bytes(64, 5);
  id.Proof = p;
  id.PreviousKeys = {KeyChange{"cd", 8}, KeyChange{"ef", -8}};
  auto c = std::make_shared<DeviceCert>();
  // Not a valid address, yet it decodes: DecodeRecord checks the shape of the JSON, and the rules
  // on content belong to Verify.
  c->Email = "x";
  c->Name = "Phone";
  id.Devices = {c};
  auto r = std::make_shared<DeviceRevocation>();
  r->TsNano = 3;
  id.DeviceRevocations = {r};
  auto e = std::make_shared<RecoveryEscrow>();
  e->Sealed = "s";
  id.Escrow = e;
  const std::string text = corvane::ToJSON(id.ToJSON());
  auto back = DecodeRecord<Identity>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Encoding the decoded record again compares every written member at once. A member missing from
  // the text would go unnoticed this way, so a few values are also read back directly.
  EXPECT_EQ(corvane::ToJSON(back->ToJSON()), text);
  EXPECT_EQ(back->Binding->TsNano, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(back->Proof->ExpiresNano, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(back->Devices[0]->Name, "Phone");
}

TEST(RecordJSON, NullAndMissingMembersAreEmpty) {
  // A null member reads as if it were missing, and an unknown member is ignored. Lists treat null
  // differently: in devices it is dropped, while in previous_keys it yields an empty entry, so two
  // remain.
  auto id = DecodeRecord<Identity>(
      R"({"binding":{"email":null},"proof":null,"previous_keys":[{}, null],)"
      R"("devices":[null],"device_revocations":null,"escrow":null,"unknown":1})");
  ASSERT_TRUE(id.ok()) << id.error().text();
  ASSERT_NE(id->Binding, nullptr);
  EXPECT_EQ(id->Binding->Email, "");
  EXPECT_EQ(id->Proof, nullptr);
  EXPECT_EQ(id->PreviousKeys.size(), 2u);  // entries count even when empty
  EXPECT_TRUE(id->Devices.empty());
  EXPECT_EQ(id->Escrow, nullptr);
}

TEST(RecordJSON, MalformedRecordsAreErrors) {
  // Base64 must be exact: AQI lacks its padding, and AQJ= leaves a stray bit set, since J is 9,
  // binary 001001, and the last two bits must be zero when two bytes are encoded. Times must be
  // plain decimal digits with an optional minus, so an exponent, a space, an empty string and a
  // JSON number are refused. The two long numbers lie one step beyond each end of the signed
  // 64-bit range.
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
    // Stops the test here if decoding succeeds, because the next line reads the error, which a
    // successful result does not have.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  // The lowest value itself is accepted. Its digits without the sign exceed the signed maximum, so
  // a parser that reads the digits first and negates them afterwards would fail here.
  EXPECT_TRUE(DecodeRecord<Binding>(R"({"ts_nano":"-9223372036854775808"})").ok());

  // A fault inside a nested record is reported under that record's name and not the identity's: a
  // wrong time in org_auth names the organisation record, two levels down.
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
  const Binding b = binding();
  // The signature covers exact bytes, so verifying after the trip through JSON shows that the
  // signed fields and the signature came back unchanged.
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
