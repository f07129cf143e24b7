#include "protect/verdict.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "protect/email.h"
#include "protect/extract.h"
#include "protect/hash.h"
#include "support/keys.h"

namespace corvane::protect {
namespace {

const crypto::SHA512Hasher kHasher;
constexpr int64_t kNow = 1'760'000'000'000'000'000;
constexpr int64_t kSent = kNow - 3'600'000'000'000;  // an hour before the check

using test::KeyFromByte;

// The fixed signals, written out here so the engine's texts are checked against an independent
// copy.
const Signal F1{"content", "pass",
                "The sealed message matches what was signed and opened with your key."};
const Signal F2{"content", "info",
                "The sealed message matches what was signed, but is not for your key, so its "
                "contents could not be read."};
const Signal F3{"content", "fail", "The sealed message does NOT match what the sender signed."};
const Signal F4{"content", "pass", "The message matches what the sender signed."};
const Signal F5{"content", "fail", "The message does NOT match what the sender signed."};
const Signal F6{"sender", "fail", "Signature belongs to a different sender."};
const Signal F7{"subject", "fail", "The subject differs from the one that was signed."};
const Signal F8{"time", "fail", "The signature is dated in the future."};
const Signal F9{"identity", "fail", "The signing key is not the one published for this address."};
const Signal F10{"recipient", "warn",
                 "Your address is not among the To and Cc recipients it was signed for."};
const Signal F11{"recipient", "pass", "You are one of the recipients the sender signed."};
const Signal F12{"key", "warn", "The sender's key changed."};
const Signal F13{"identity", "pass", "Mailbox control was demonstrated to a trusted gateway."};
const Signal F14{"identity", "info", "The address binding is self-asserted."};
const Signal F15{"privacy", "pass",
                 "The body was encrypted, so the mail provider carrying it could not read it."};
const Signal F16{"privacy", "info",
                 "This message is sealed but carries no signature, so the sender cannot be "
                 "established."};
const Signal kLookalike{"lookalike", "fail", "Domain resembles example.org."};

const std::string kPlainBody = "Please pay invoice 42 by Friday.\n\n-- \ncorvane-signature:v1:ab";
const std::string kSealedBody =
    "-----BEGIN CORVANE MESSAGE-----\nc2VhbGVk\n-----END CORVANE MESSAGE-----\n";
const std::string kSubject = "Invoice 42";

// The headlines and details of each outcome for the sender ann@example.org.
struct Words {
  std::string headline, detail;
};
const Words kUnprotected{
    "Not protected",
    "Ordinary mail. Nothing is wrong with it, but nothing about the sender is proven either."};
const Words kVerified{
    "Verified sender",
    "This really is ann@example.org: they proved control of that mailbox, and the text of the "
    "message is exactly what they wrote. Not covered by the signature: attachments, quoted "
    "earlier messages, and where a link actually leads."};
const Words kClaimed{
    "Signed, but the address is unconfirmed",
    "The message is signed with a key and arrived unaltered. Nobody has confirmed that this key "
    "belongs to ann@example.org — treat the identity as unproven until they verify their "
    "mailbox."};
const Words kKeyChanged{
    "This sender is using a new key",
    "The message is signed and intact, but ann@example.org previously wrote to you with a "
    "different key. That happens when someone sets up a new device — and it is also what a "
    "hijacked account looks like. Confirm with them before trusting anything sensitive."};
const Words kWrongKey{
    "Signed with the wrong key",
    "This message is signed, but not with the key ann@example.org published. Someone else may "
    "be writing in their name. Do not act on it, and check with them another way."};
const Words kNotAddressed{
    "Signed by ann@example.org, but you are not among its listed recipients",
    "ann@example.org really wrote this text, but your address is not in its To or Cc. That is "
    "expected if you were sent a blind copy (Bcc). Otherwise it reached you by forwarding, a "
    "mailing list or an alias — or someone is re-sending a genuine message to you."};
const Words kAltered{
    "This message was altered after it was sent",
    "The sender signed a different text than the one you are reading. Do not act on it, and "
    "check with the sender through another channel."};
const Words kFuture{
    "This message carries a signature dated in the future",
    "The proof attached to this message claims to have been made later than now. Treat it as "
    "forged."};
Words subjectChanged(const std::string& got) {
  return {"The subject line was changed after it was sent",
          "The sender signed a different subject, not \"" + got +
              "\". The text of the message may be genuine while the subject is not — that is "
              "exactly how invoice and payment fraud is presented. Do not act on it."};
}
const Words kOtherSender{
    "This message carries someone else's signature",
    "The attached proof was made for a message from mallory@example.org, not from "
    "ann@example.org. Treat this message as forged."};

// One sender with a published, gateway-confirmed identity, writing to bob@example.net.
class VerdictTest : public ::testing::Test {
 protected:
  VerdictTest()
      : sender_(KeyFromByte(1)),
        device_(KeyFromByte(2)),
        stranger_(KeyFromByte(3)),
        gateway_(KeyFromByte(4)),
        address_(KeyAddress(kHasher, sender_.Public())) {}

  Attestation attestation(const std::string& body, const crypto::Ed25519Key& signer) const {
    Attestation a;
    a.Sender = KeyAddress(kHasher, signer.Public());
    a.SenderPub = signer.Public();
    a.FromEmail = "ann@example.org";
    a.TsNano = kSent;
    const std::vector<std::string> to = {"bob@example.net", "carl@example.net"};
    a.Recipients = RecipientHashes(kHasher, a.Sender, to, a.TsNano);
    a.SubjectHash = SubjectHashFor(kHasher, a.Sender, kSubject, a.TsNano);
    a.BodyHash = HashBody(kHasher, body);
    a.Encrypted = ExtractEncrypted(body).has_value();
    return a;
  }

  Identity identity() const {
    Identity id;
    auto b = std::make_shared<Binding>();
    b->Email = "ann@example.org";
    b->Address = address_;
    id.Binding = b;
    auto p = std::make_shared<MailboxProof>();
    p->Email = "ann@example.org";
    p->Address = address_;
    p->GatewayPub = gateway_.Public();
    p->TsNano = kNow - 10 * kDayNanos;
    p->ExpiresNano = kNow + 300 * kDayNanos;
    id.Proof = p;
    return id;
  }

  DeviceCert deviceCert(std::string name) const {
    DeviceCert c;
    c.Email = "ann@example.org";
    c.Account = address_;
    c.AccountPub = sender_.Public();
    c.EdPub = device_.Public();
    c.Name = std::move(name);
    c.TsNano = kSent - kDayNanos;
    return c;
  }

  // A signed, intact, plain message to bob@example.net from a verified sender.
  Evidence evidence(const std::string& body = kPlainBody) const {
    Evidence ev;
    ev.From = "ann@example.org";
    ev.Readers = {"bob@example.net"};
    ev.Subject = kSubject;
    ev.Body = body;
    ev.Attestation = std::make_shared<const Attestation>(attestation(body, sender_));
    ev.Identity = std::make_shared<const Identity>(identity());
    ev.Known = {"example.org", "example.net"};
    ev.Now = kNow;
    const Bytes gw = gateway_.Public();
    ev.Trusted = [gw](ByteView key) { return Bytes(key.begin(), key.end()) == gw; };
    return ev;
  }

  static void editAttestation(Evidence& ev, const std::function<void(Attestation&)>& f) {
    Attestation a = *ev.Attestation;
    f(a);
    ev.Attestation = std::make_shared<const Attestation>(std::move(a));
  }
  static void editIdentity(Evidence& ev, const std::function<void(Identity&)>& f) {
    Identity id = *ev.Identity;
    f(id);
    ev.Identity = std::make_shared<const Identity>(std::move(id));
  }

  crypto::Ed25519Key sender_, device_, stranger_, gateway_;
  std::string address_;
};

struct Case {
  const char* name;
  std::function<void(Evidence&)> edit;
  std::string outcome, risk;
  Words words;
  std::vector<Signal> signals;
  bool encrypted = false;
};

TEST_F(VerdictTest, Evaluate) {
  const Signal device_named{"device", "pass",
                            "Signed on Ann's laptop, a device the sender's key vouches for."};
  const Signal device_unnamed{
      "device", "pass", "Signed on one of their devices, a device the sender's key vouches for."};
  const DeviceCert laptop = deviceCert("Ann's laptop");
  const Attestation by_device = attestation(kPlainBody, device_);
  const Attestation by_stranger = attestation(kPlainBody, stranger_);
  const Attestation sealed = attestation(kSealedBody, sender_);
  const Signal kOwn{"recipient", "info",
                    "You sent this message yourself, so it need not list you among its "
                    "recipients."};
  const Words kOwnVerified{
      "You sent this message",
      "It is signed with your own key and arrived exactly as you wrote it. As your own message "
      "it need not list you as a recipient."};
  const Words kOwnClaimed{
      "You sent this message",
      "It is signed with your own key and arrived exactly as you wrote it. Your mailbox is not "
      "verified, so its recipients see your address as unconfirmed until you verify it."};
  // Ann reads her own copy: her address and her key are the reader's.
  const auto asAnn = [&](Evidence& ev) {
    ev.Readers = {"Ann@Example.org"};
    ev.OwnKeys = {address_};
  };

  const std::vector<Case> cases = {
      // Unsigned mail.
      {"plain unsigned",
       [](Evidence& ev) { ev.Attestation = nullptr; },
       "unprotected",
       "neutral",
       kUnprotected,
       {}},
      {"sealed unsigned",
       [&](Evidence& ev) {
         ev.Attestation = nullptr;
         ev.Body = kSealedBody;
       },
       "unprotected",
       "neutral",
       kUnprotected,
       {F16},
       true},
      {"unsigned lookalike",
       [](Evidence& ev) {
         ev.Attestation = nullptr;
         ev.From = "ann@examp1e.org";
       },
       "suspicious",
       "danger",
       {"This address imitates one you know",
        "The sender's domain closely resembles example.org, which you do correspond with. This "
        "is the most common shape of a phishing attempt."},
       {kLookalike}},
      {"sealed unsigned lookalike",
       [&](Evidence& ev) {
         ev.Attestation = nullptr;
         ev.Body = kSealedBody;
         ev.From = "ann@examp1e.org";
       },
       "suspicious",
       "danger",
       {"This address imitates one you know",
        "The sender's domain closely resembles example.org, which you do correspond with. This "
        "is the most common shape of a phishing attempt."},
       {F16, kLookalike},
       true},
      {"unsigned without known domains",
       [](Evidence& ev) {
         ev.Attestation = nullptr;
         ev.From = "ann@examp1e.org";
         ev.Known.clear();
       },
       "unprotected",
       "neutral",
       kUnprotected,
       {}},

      // Signed and intact.
      {"verified", nullptr, "verified", "good", kVerified, {F4, F11, F13}},
      {"verified, sealed and opened",
       [&](Evidence& ev) {
         ev.Body = kSealedBody;
         ev.Attestation = std::make_shared<const Attestation>(sealed);
         ev.Opened = true;
       },
       "verified",
       "good",
       kVerified,
       {F1, F11, F13, F15},
       true},
      {"verified, sealed for someone else",
       [&](Evidence& ev) {
         ev.Body = kSealedBody;
         ev.Attestation = std::make_shared<const Attestation>(sealed);
       },
       "verified",
       "good",
       kVerified,
       {F2, F11, F13, F15},
       true},
      {"body hash in upper case",
       [](Evidence& ev) {
         editAttestation(ev, [](Attestation& a) {
           for (char& c : a.BodyHash) c = static_cast<char>(std::toupper(c));
         });
       },
       "verified",
       "good",
       kVerified,
       {F4, F11, F13}},
      {"sender address cased and spaced differently",
       [](Evidence& ev) {
         editAttestation(ev, [](Attestation& a) { a.FromEmail = " Ann@Example.ORG"; });
       },
       "verified",
       "good",
       kVerified,
       {F4, F11, F13}},
      {"no recipient hashes",
       [](Evidence& ev) {
         editAttestation(ev, [](Attestation& a) {
           a.Recipients.clear();
           a.ToEmail = "someone@example.net";
         });
       },
       "verified",
       "good",
       kVerified,
       {F4, F13}},
      {"one of several readers is a recipient",
       [](Evidence& ev) {
         ev.Readers = {"me@home.example", "Carl@Example.NET"};
       },
       "verified",
       "good",
       kVerified,
       {F4, F11, F13}},
      {"no published identity",
       [](Evidence& ev) { ev.Identity = nullptr; },
       "signed_claimed",
       "neutral",
       kClaimed,
       {F4, F11, F14}},
      {"no mailbox proof",
       [](Evidence& ev) { editIdentity(ev, [](Identity& id) { id.Proof = nullptr; }); },
       "signed_claimed",
       "neutral",
       kClaimed,
       {F4, F11, F14}},
      {"gateway not trusted",
       [](Evidence& ev) { ev.Trusted = nullptr; },
       "signed_claimed",
       "neutral",
       kClaimed,
       {F4, F11, F14}},
      {"sealed, claimed",
       [&](Evidence& ev) {
         ev.Body = kSealedBody;
         ev.Attestation = std::make_shared<const Attestation>(sealed);
         ev.Opened = true;
         ev.Identity = nullptr;
       },
       "signed_claimed",
       "neutral",
       kClaimed,
       {F1, F11, F14, F15},
       true},
      {"key changed while verified",
       [](Evidence& ev) {
         editIdentity(ev, [](Identity& id) { id.PreviousKeys = {{"00ff", kNow}}; });
       },
       "key_changed",
       "caution",
       kKeyChanged,
       {F4, F11, F12}},
      {"key changed 31 days ago",
       [](Evidence& ev) {
         editIdentity(ev, [](Identity& id) {
           id.PreviousKeys = {{"00ff", kNow - 31 * kDayNanos}};
         });
       },
       "verified",
       "good",
       kVerified,
       {F4, F11, F13}},
      {"sealed, key changed",
       [&](Evidence& ev) {
         ev.Body = kSealedBody;
         ev.Attestation = std::make_shared<const Attestation>(sealed);
         editIdentity(ev, [](Identity& id) { id.PreviousKeys = {{"00ff", kNow}}; });
       },
       "key_changed",
       "caution",
       kKeyChanged,
       {F2, F11, F12, F15},
       true},
      {"verified on a lookalike domain",
       [](Evidence& ev) {
         ev.From = "ann@examp1e.org";
         editAttestation(ev, [](Attestation& a) { a.FromEmail = "ann@examp1e.org"; });
       },
       "suspicious",
       "caution",
       {"Verified, but the address imitates one you know",
        "Whoever sent this does control ann@examp1e.org. But that domain closely resembles "
        "example.org, which you do correspond with — confirming a mailbox proves who holds it, "
        "not that it is who you think."},
       {F4, F11, F13, kLookalike}},
      {"claimed on a lookalike domain is not checked",
       [](Evidence& ev) {
         ev.From = "ann@examp1e.org";
         ev.Identity = nullptr;
         editAttestation(ev, [](Attestation& a) { a.FromEmail = "ann@examp1e.org"; });
       },
       "signed_claimed",
       "neutral",
       {kClaimed.headline,
        "The message is signed with a key and arrived unaltered. Nobody has confirmed that this "
        "key belongs to ann@examp1e.org — treat the identity as unproven until they verify their "
        "mailbox."},
       {F4, F11, F14}},

      // Devices.
      {"signed on a named device",
       [&](Evidence& ev) {
         ev.Attestation = std::make_shared<const Attestation>(by_device);
         editIdentity(
             ev, [&](Identity& id) { id.Devices = {std::make_shared<const DeviceCert>(laptop)}; });
       },
       "verified",
       "good",
       kVerified,
       {F4, F11, device_named, F13}},
      {"signed on an unnamed device",
       [&](Evidence& ev) {
         ev.Attestation = std::make_shared<const Attestation>(by_device);
         editIdentity(ev, [&](Identity& id) {
           id.Devices = {std::make_shared<const DeviceCert>(deviceCert(""))};
         });
       },
       "verified",
       "good",
       kVerified,
       {F4, F11, device_unnamed, F13}},
      {"device of a sender whose key changed",
       [&](Evidence& ev) {
         ev.Attestation = std::make_shared<const Attestation>(by_device);
         editIdentity(ev, [&](Identity& id) {
           id.Devices = {std::make_shared<const DeviceCert>(laptop)};
           id.PreviousKeys = {{"00ff", kNow - kDayNanos}};
         });
       },
       "key_changed",
       "caution",
       kKeyChanged,
       {F4, F11, device_named, F12}},
      {"device withdrawn before signing",
       [&](Evidence& ev) {
         ev.Attestation = std::make_shared<const Attestation>(by_device);
         DeviceRevocation r;
         r.Email = "ann@example.org";
         r.Account = address_;
         r.EdPub = device_.Public();
         r.TsNano = kSent - 1;
         editIdentity(ev, [&](Identity& id) {
           id.Devices = {std::make_shared<const DeviceCert>(laptop)};
           id.DeviceRevocations = {std::make_shared<const DeviceRevocation>(r)};
         });
       },
       "wrong_key",
       "danger",
       kWrongKey,
       {F4, F9}},

      // Wrong key and not addressed end the evaluation.
      {"wrong key",
       [&](Evidence& ev) { ev.Attestation = std::make_shared<const Attestation>(by_stranger); },
       "wrong_key",
       "danger",
       kWrongKey,
       {F4, F9}},
      {"wrong key on a sealed body",
       [&](Evidence& ev) {
         Attestation a = attestation(kSealedBody, stranger_);
         ev.Body = kSealedBody;
         ev.Attestation = std::make_shared<const Attestation>(a);
         ev.Opened = true;
       },
       "wrong_key",
       "danger",
       kWrongKey,
       {F1, F9},
       true},
      {"identity without a binding is no wrong key",
       [&](Evidence& ev) {
         ev.Attestation = std::make_shared<const Attestation>(by_stranger);
         editIdentity(ev, [](Identity& id) { id.Binding = nullptr; });
       },
       "signed_claimed",
       "neutral",
       kClaimed,
       {F4, F11, F14}},
      {"not addressed",
       [](Evidence& ev) { ev.Readers = {"dave@example.net"}; },
       "not_addressed",
       "caution",
       kNotAddressed,
       {F4, F10}},
      {"not addressed, no readers at all",
       [](Evidence& ev) { ev.Readers.clear(); },
       "not_addressed",
       "caution",
       kNotAddressed,
       {F4, F10}},
      {"not addressed stops before device, key and privacy",
       [&](Evidence& ev) {
         Attestation a = attestation(kSealedBody, device_);
         ev.Body = kSealedBody;
         ev.Attestation = std::make_shared<const Attestation>(a);
         ev.Opened = true;
         ev.Readers = {"dave@example.net"};
         editIdentity(ev, [&](Identity& id) {
           id.Devices = {std::make_shared<const DeviceCert>(laptop)};
           id.PreviousKeys = {{"00ff", kNow}};
         });
       },
       "not_addressed",
       "caution",
       kNotAddressed,
       {F1, F10},
       true},

      // The reader's own mail (Ann checking what she sent): known by her own keys, never by
      // the address alone.
      {"own message, not among its recipients",
       [&](Evidence& ev) { asAnn(ev); },
       "verified",
       "good",
       kOwnVerified,
       {F4, kOwn, F13}},
      {"own message that also went to herself",
       [&](Evidence& ev) {
         asAnn(ev);
         ev.Readers.push_back("carl@example.net");
       },
       "verified",
       "good",
       {kOwnVerified.headline,
        "It is signed with your own key and arrived exactly as you wrote it."},
       {F4, F11, F13}},
      {"own message, sealed, from her laptop, just after a key change",
       [&](Evidence& ev) {
         asAnn(ev);
         ev.Body = kSealedBody;
         ev.Attestation = std::make_shared<const Attestation>(attestation(kSealedBody, device_));
         ev.Opened = true;
         editIdentity(ev, [&](Identity& id) {
           id.Devices = {std::make_shared<const DeviceCert>(laptop)};
           id.PreviousKeys = {{"00ff", kNow}};
         });
       },
       "verified",
       "good",
       kOwnVerified,
       {F1, kOwn, device_named, F13, F15},
       true},
      {"own message on a lookalike of a known domain",
       [&](Evidence& ev) {
         asAnn(ev);
         ev.From = "ann@examp1e.org";
         ev.Readers = {"ann@examp1e.org"};
         editAttestation(ev, [](Attestation& a) { a.FromEmail = "ann@examp1e.org"; });
       },
       "verified",
       "good",
       kOwnVerified,
       {F4, kOwn, F13}},
      {"own message with an earlier key and no published identity",
       [&](Evidence& ev) {
         asAnn(ev);
         ev.OwnKeys = {"ffff", address_};
         ev.Identity = nullptr;
       },
       "signed_claimed",
       "neutral",
       kOwnClaimed,
       {F4, kOwn, F14}},
      {"own message altered",
       [&](Evidence& ev) {
         asAnn(ev);
         ev.Body += " Or else.";
       },
       "tampered",
       "danger",
       kAltered,
       {F5}},
      {"in her name with another key than the published one",
       [&](Evidence& ev) {
         asAnn(ev);
         ev.Attestation = std::make_shared<const Attestation>(by_stranger);
       },
       "wrong_key",
       "danger",
       kWrongKey,
       {F4, F9}},
      {"in her name with another key, nothing published",
       [&](Evidence& ev) {
         asAnn(ev);
         ev.Attestation = std::make_shared<const Attestation>(by_stranger);
         ev.Identity = nullptr;
       },
       "not_addressed",
       "caution",
       kNotAddressed,
       {F4, F10}},
      {"her address but her keys unknown (locked)",
       [&](Evidence& ev) {
         asAnn(ev);
         ev.OwnKeys.clear();
       },
       "not_addressed",
       "caution",
       kNotAddressed,
       {F4, F10}},
      {"her key but someone else's address",
       [&](Evidence& ev) { ev.OwnKeys = {address_}; },
       "verified",
       "good",
       kVerified,
       {F4, F11, F13}},

      // Tampering, in the order the checks run.
      {"body altered",
       [](Evidence& ev) { ev.Body += " Or else."; },
       "tampered",
       "danger",
       kAltered,
       {F5}},
      {"sealed body altered",
       [&](Evidence& ev) {
         ev.Body = kSealedBody;
         ev.Opened = true;
       },
       "tampered",
       "danger",
       kAltered,
       {F3},
       true},
      {"body and subject altered",
       [](Evidence& ev) {
         ev.Body += " Or else.";
         ev.Subject = "Invoice 43";
       },
       "tampered",
       "danger",
       subjectChanged("Invoice 43"),
       {F5, F7}},
      {"other sender and body altered",
       [](Evidence& ev) {
         ev.Body += " Or else.";
         editAttestation(ev, [](Attestation& a) { a.FromEmail = "mallory@example.org"; });
       },
       "tampered",
       "danger",
       kOtherSender,
       {F5, F6}},
      {"subject differs only by reply prefix and case",
       [](Evidence& ev) { ev.Subject = "RE: invoice  42"; },
       "verified",
       "good",
       kVerified,
       {F4, F11, F13}},
      {"empty received subject is no mismatch",
       [](Evidence& ev) { ev.Subject.clear(); },
       "verified",
       "good",
       kVerified,
       {F4, F11, F13}},
      {"clear-text subject changed",
       [](Evidence& ev) {
         ev.Subject = "Urgent: new bank details";
         editAttestation(ev, [](Attestation& a) {
           a.SubjectHash.clear();
           a.Subject = kSubject;
         });
       },
       "tampered",
       "danger",
       subjectChanged("Urgent: new bank details"),
       {F4, F7}},
      {"clear-text subject kept",
       [](Evidence& ev) {
         ev.Subject = "Fwd: Invoice 42";
         editAttestation(ev, [](Attestation& a) {
           a.SubjectHash.clear();
           a.Subject = kSubject;
         });
       },
       "verified",
       "good",
       kVerified,
       {F4, F11, F13}},
      {"no signed subject at all",
       [](Evidence& ev) {
         ev.Subject = "Anything";
         editAttestation(ev, [](Attestation& a) { a.SubjectHash.clear(); });
       },
       "verified",
       "good",
       kVerified,
       {F4, F11, F13}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evidence ev = evidence();
    if (c.edit) c.edit(ev);
    const Verdict v = Evaluate(&ev, kHasher);
    EXPECT_EQ(OutcomeName(v.Outcome), c.outcome);
    EXPECT_EQ(RiskName(v.Risk), c.risk);
    EXPECT_EQ(v.Headline, c.words.headline);
    EXPECT_EQ(v.Detail, c.words.detail);
    EXPECT_EQ(v.Signals, c.signals);
    EXPECT_EQ(v.Encrypted, c.encrypted);
    EXPECT_FALSE(v.Organisation.has_value());
    EXPECT_EQ(v.Own, c.words.headline == "You sent this message");
  }
}

// Recipient and subject hashes are salted with the attestation's time, so they are made again for
// each time tried.
TEST_F(VerdictTest, OneDayAheadIsTheLimit) {
  for (const int64_t ahead : {kDayNanos, kDayNanos + 1}) {
    Evidence ev = evidence();
    editAttestation(ev, [&](Attestation& a) {
      a.TsNano = kNow + ahead;
      const std::vector<std::string> to = {"bob@example.net"};
      a.Recipients = RecipientHashes(kHasher, a.Sender, to, a.TsNano);
      a.SubjectHash = SubjectHashFor(kHasher, a.Sender, kSubject, a.TsNano);
    });
    const Verdict v = Evaluate(&ev, kHasher);
    if (ahead == kDayNanos) {
      EXPECT_EQ(v.Outcome, protect::Outcome::kVerified);
      EXPECT_EQ(v.Signals, (std::vector<Signal>{F4, F11, F13}));
    } else {
      EXPECT_EQ(v.Outcome, protect::Outcome::kTampered);
      EXPECT_EQ(v.Signals, (std::vector<Signal>{F4, F8}));
    }
  }
}

TEST_F(VerdictTest, AbsentEvidenceGivesTheStartingVerdict) {
  const Verdict v = Evaluate(nullptr, kHasher);
  EXPECT_EQ(ToJSON(v.ToJSON()),
            R"({"outcome":"unprotected","risk":"neutral","headline":"","detail":"",)"
            R"("signals":[],"encrypted":false})");
}

TEST_F(VerdictTest, ExtremeTimesDoNotOverflow) {
  Evidence ev = evidence();
  ev.Now = std::numeric_limits<int64_t>::max();
  editAttestation(ev, [](Attestation& a) {
    a.TsNano = std::numeric_limits<int64_t>::max();
    a.SubjectHash.clear();
  });
  // Not dated in the future at the same instant; the recipients were hashed with the old time.
  const Verdict latest = Evaluate(&ev, kHasher);
  EXPECT_EQ(latest.Outcome, protect::Outcome::kNotAddressed);
  EXPECT_EQ(latest.Signals, (std::vector<Signal>{F4, F10}));
  ev.Now = std::numeric_limits<int64_t>::min();
  const Verdict earliest = Evaluate(&ev, kHasher);
  EXPECT_EQ(earliest.Outcome, protect::Outcome::kTampered);
  EXPECT_EQ(earliest.Signals, (std::vector<Signal>{F4, F8}));
  EXPECT_EQ(Evaluate(&ev, kHasher).Headline,
            "This message carries a signature dated in the future");
}

// Outcomes and risks keep the texts that JSON, the stores and the page know them by; every value
// has one, and each text reads back as its value.
TEST(VerdictNames, EveryOutcomeAndRiskRoundTrips) {
  const std::pair<Outcome, std::string_view> outcomes[] = {
      {Outcome::kUnprotected, "unprotected"},  {Outcome::kTampered, "tampered"},
      {Outcome::kWrongKey, "wrong_key"},       {Outcome::kNotAddressed, "not_addressed"},
      {Outcome::kKeyChanged, "key_changed"},   {Outcome::kSuspicious, "suspicious"},
      {Outcome::kVerified, "verified"},        {Outcome::kSignedClaimed, "signed_claimed"},
      {Outcome::kSecureReply, "secure_reply"}, {Outcome::kCouldNotCheck, "could_not_check"},
  };
  static_assert(std::size(outcomes) == static_cast<size_t>(Outcome::kCouldNotCheck) + 1);
  for (const auto& [value, name] : outcomes) {
    EXPECT_EQ(OutcomeName(value), name);
    EXPECT_EQ(ParseOutcome(name), value) << name;
  }
  const std::pair<Risk, std::string_view> risks[] = {
      {Risk::kGood, "good"},
      {Risk::kNeutral, "neutral"},
      {Risk::kCaution, "caution"},
      {Risk::kDanger, "danger"},
  };
  static_assert(std::size(risks) == static_cast<size_t>(Risk::kDanger) + 1);
  for (const auto& [value, name] : risks) {
    EXPECT_EQ(RiskName(value), name);
    EXPECT_EQ(ParseRisk(name), value) << name;
  }
  for (std::string_view unknown : {"", "Verified", "verified ", "unreadable"}) {
    EXPECT_FALSE(ParseOutcome(unknown)) << unknown;
    EXPECT_FALSE(ParseRisk(unknown)) << unknown;
  }
}

TEST_F(VerdictTest, UnprotectedJSONHasAnEmptySignalList) {
  Evidence ev = evidence();
  ev.Attestation = nullptr;
  const Verdict v = Evaluate(&ev, kHasher);
  EXPECT_EQ(ToJSON(v.ToJSON()),
            R"({"outcome":"unprotected","risk":"neutral","headline":"Not protected",)"
            R"("detail":"Ordinary mail. Nothing is wrong with it, but nothing about the sender )"
            R"(is proven either.","signals":[],"encrypted":false})");
}

TEST(Verdict, JSONKeyOrderAndOrganisation) {
  Verdict v;
  v.Outcome = protect::Outcome::kVerified;
  v.Risk = protect::Risk::kGood;
  v.Headline = "H";
  v.Detail = "D";
  v.Signals = {{"content", "pass", "S"}};
  v.Encrypted = true;
  v.Organisation = OrgBadge{"Example Limited", "GB", "", "example.org"};
  EXPECT_EQ(ToJSON(v.ToJSON()),
            R"({"outcome":"verified","risk":"good","headline":"H","detail":"D",)"
            R"("signals":[{"name":"content","status":"pass","detail":"S"}],"encrypted":true,)"
            R"("organisation":{"legal_name":"Example Limited","country":"GB",)"
            R"("domain":"example.org"}})");
  v.Organisation->RegNo = "0123";
  EXPECT_EQ(ToJSON(v.Organisation->ToJSON()),
            R"({"legal_name":"Example Limited","country":"GB","reg_no":"0123",)"
            R"("domain":"example.org"})");
}

TEST(HashWith, BodyHashOrEmpty) {
  EXPECT_EQ(hashWith(nullptr, "text"), "");
  // The first 32 bytes of SHA-512 of "text" (its own canonical body), worked out apart from
  // this code.
  const std::string want = "eaf2c12742cb8c161bcbd84b032b9bb98999a23282542672ca01cc6edd268f7d";
  EXPECT_EQ(hashWith(&kHasher, "text"), want);
  EXPECT_EQ(HashBody(kHasher, "text"), want);
  EXPECT_EQ(hashWith(&kHasher, "text\r\n"), want);
}

TEST(RecentKeyChange, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t k30 = 30 * kDayNanos;
  auto make = [](std::vector<KeyChange> keys) {
    Identity id;
    auto b = std::make_shared<Binding>();
    b->Address = "AbCd";
    id.Binding = b;
    id.PreviousKeys = std::move(keys);
    return id;
  };
  struct Row {
    const char* name;
    std::vector<KeyChange> keys;
    std::string sender;
    int64_t now;
    bool want;
  };
  const std::vector<Row> rows = {
      {"just replaced", {{"x", kNow}}, "abcd", kNow, true},
      {"a moment under 30 days", {{"x", kNow - k30 + 1}}, "abcd", kNow, true},
      {"exactly 30 days", {{"x", kNow - k30}}, "abcd", kNow, false},
      {"replaced in the future", {{"x", kNow + kDayNanos}}, "ABCD", kNow, true},
      {"only the first entry counts",
       {{"x", kNow - 40 * kDayNanos}, {"y", kNow}},
       "abcd",
       kNow,
       false},
      {"another account", {{"x", kNow}}, "abce", kNow, false},
      {"no earlier keys", {}, "abcd", kNow, false},
      {"far past without overflow", {{"x", kMin}}, "abcd", kMax, false},
      {"far future without overflow", {{"x", kMax}}, "abcd", kMin, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Identity id = make(r.keys);
    EXPECT_EQ(recentKeyChange(&id, r.sender, r.now), r.want);
  }
  EXPECT_FALSE(recentKeyChange(nullptr, "abcd", kNow));
  Identity unbound = make({{"x", kNow}});
  unbound.Binding = nullptr;
  EXPECT_FALSE(recentKeyChange(&unbound, "abcd", kNow));
}

// An organisation that administers example.org, verified through a test root.
class OrganisationTest : public VerdictTest {
 protected:
  OrganisationTest() : root_(KeyFromByte(10)), inter_(KeyFromByte(11)), admin_(KeyFromByte(12)) {
    roots_ = {HexEncode(root_.Public())};
  }

  std::shared_ptr<const OrgVerified> verified(std::string reg_no) const {
    auto c = std::make_shared<VerifyIntermediate>();
    c->Pub = inter_.Public();
    c->RootPub = root_.Public();
    c->NotBeforeNano = kNow - 10 * kDayNanos;
    c->NotAfterNano = kNow + 300 * kDayNanos;
    c->Signature = root_.Sign(VerifyIntermediateSignable(*c));
    auto r = std::make_shared<OrgVerified>();
    r->Domain = "example.org";
    r->LegalName = "Example Limited";
    r->Country = "GB";
    r->RegNo = std::move(reg_no);
    r->AdminPub = admin_.Public();
    r->TsNano = kNow - kDayNanos;
    r->ExpiresNano = kNow + 90 * kDayNanos;
    r->Intermediate = c;
    r->Signature = inter_.Sign(OrgVerifiedSignable(*r));
    return r;
  }

  // The sender's identity with a mailbox proof made by the organisation's administrator.
  Identity orgIdentity(const std::string& email) const {
    Identity id = identity();
    auto org = std::make_shared<OrgDomain>();
    org->Domain = "example.org";
    org->Name = "Example";
    org->AdminPub = admin_.Public();
    org->TsNano = kNow - 20 * kDayNanos;
    org->ExpiresNano = kNow + 200 * kDayNanos;
    org->GatewayPub = gateway_.Public();
    auto p = std::make_shared<MailboxProof>(*id.Proof);
    p->Email = email;
    p->GatewayPub = admin_.Public();
    p->OrgAuth = org;
    id.Proof = p;
    return id;
  }

  Verdict verifiedVerdict(const Identity& id) const {
    Evidence ev = evidence();
    ev.Identity = std::make_shared<const Identity>(id);
    return Evaluate(&ev, kHasher);
  }

  crypto::Ed25519Key root_, inter_, admin_;
  std::vector<std::string> roots_;
};

TEST_F(OrganisationTest, AddsBadgeAndSignalToVerified) {
  const Identity id = orgIdentity("ann@example.org");
  for (const std::string reg_no : {"01234567", ""}) {
    SCOPED_TRACE(reg_no);
    VerifiedState state;
    state.Record = verified(reg_no);
    Verdict v = verifiedVerdict(id);
    ASSERT_EQ(v.Outcome, protect::Outcome::kVerified);
    const Verdict before = v;
    AddOrganisation(v, &id, &state, kNow, roots_);
    EXPECT_EQ(v.Outcome, before.Outcome);
    EXPECT_EQ(v.Risk, before.Risk);
    EXPECT_EQ(v.Headline, before.Headline);
    EXPECT_EQ(v.Organisation, (OrgBadge{"Example Limited", "GB", reg_no, "example.org"}));
    const std::string who =
        reg_no.empty() ? "Example Limited (GB)" : "Example Limited (GB, registration 01234567)";
    ASSERT_EQ(v.Signals.size(), before.Signals.size() + 1);
    EXPECT_EQ(v.Signals.back(),
              (Signal{"organisation", "pass",
                      "Verified organisation: " + who +
                          ", example.org. Corvane checked the company, and the organisation "
                          "confirmed this mailbox."}));
  }
}

TEST_F(OrganisationTest, LeavesOtherVerdictsAlone) {
  VerifiedState state;
  state.Record = verified("01234567");
  const Identity id = orgIdentity("ann@example.org");
  const Identity other_domain = orgIdentity("ann@elsewhere.example");
  const Identity gateway_proof = identity();

  Evidence lookalike = evidence();
  lookalike.From = "ann@examp1e.org";
  editAttestation(lookalike, [](Attestation& a) { a.FromEmail = "ann@examp1e.org"; });
  lookalike.Identity = std::make_shared<const Identity>(id);
  const Verdict suspicious = Evaluate(&lookalike, kHasher);
  ASSERT_EQ(suspicious.Outcome, protect::Outcome::kSuspicious);

  Evidence unsigned_ev = evidence();
  unsigned_ev.Attestation = nullptr;
  const Verdict unprotected = Evaluate(&unsigned_ev, kHasher);

  struct Row {
    const char* name;
    Verdict verdict;
    const Identity* identity;
    const VerifiedState* state;
    std::vector<std::string> roots;
  };
  const std::vector<Row> rows = {
      {"suspicious after a lookalike", suspicious, &id, &state, roots_},
      {"unprotected", unprotected, &id, &state, roots_},
      {"no identity", verifiedVerdict(id), nullptr, &state, roots_},
      {"proof made by a gateway", verifiedVerdict(gateway_proof), &gateway_proof, &state, roots_},
      {"no verification state", verifiedVerdict(id), &id, nullptr, roots_},
      {"proof for another domain", verifiedVerdict(other_domain), &other_domain, &state, roots_},
      {"untrusted root", verifiedVerdict(id), &id, &state, {HexEncode(Bytes(32, 7))}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Verdict v = r.verdict;
    AddOrganisation(v, r.identity, r.state, kNow, r.roots);
    EXPECT_FALSE(v.Organisation.has_value());
    EXPECT_EQ(v.Signals, r.verdict.Signals);
    EXPECT_EQ(v.Outcome, r.verdict.Outcome);
  }
}

}  // namespace
}  // namespace corvane::protect
