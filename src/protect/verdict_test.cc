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
const Signal kF1{"content", "pass",
                 "The sealed message matches what was signed and opened with your key."};
const Signal kF2{"content", "info",
                 "The sealed message matches what was signed, but is not for your key, so its "
                 "contents could not be read."};
const Signal kF3{"content", "fail", "The sealed message does NOT match what the sender signed."};
const Signal kF4{"content", "pass", "The message matches what the sender signed."};
const Signal kF5{"content", "fail", "The message does NOT match what the sender signed."};
const Signal kF6{"sender", "fail", "Signature belongs to a different sender."};
const Signal kF7{"subject", "fail", "The subject differs from the one that was signed."};
const Signal kF8{"time", "fail", "The signature is dated in the future."};
const Signal kF9{"identity", "fail", "The signing key is not the one published for this address."};
const Signal kF10{"recipient", "warn",
                  "Your address is not among the To and Cc recipients it was signed for."};
const Signal kF11{"recipient", "pass", "You are one of the recipients the sender signed."};
const Signal kF12{"key", "warn", "The sender's key changed."};
const Signal kF13{"identity", "pass", "Mailbox control was demonstrated to a trusted gateway."};
const Signal kF14{"identity", "info", "The address binding is self-asserted."};
const Signal kF15{"privacy", "pass",
                  "The body was encrypted, so the mail provider carrying it could not read it."};
const Signal kF16{"privacy", "info",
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
Words SubjectChanged(const std::string& got) {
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
    a.sender = KeyAddress(kHasher, signer.Public());
    a.sender_pub = signer.Public();
    a.from_email = "ann@example.org";
    a.ts_nano = kSent;
    const std::vector<std::string> to = {"bob@example.net", "carl@example.net"};
    a.recipients = RecipientHashes(kHasher, a.sender, to, a.ts_nano);
    a.subject_hash = SubjectHashFor(kHasher, a.sender, kSubject, a.ts_nano);
    a.body_hash = HashBody(kHasher, body);
    a.encrypted = ExtractEncrypted(body).has_value();
    return a;
  }

  Identity identity() const {
    Identity id;
    auto b = std::make_shared<Binding>();
    b->email = "ann@example.org";
    b->address = address_;
    id.binding = b;
    auto p = std::make_shared<MailboxProof>();
    p->email = "ann@example.org";
    p->address = address_;
    p->gateway_pub = gateway_.Public();
    p->ts_nano = kNow - 10 * kDayNanos;
    p->expires_nano = kNow + 300 * kDayNanos;
    id.proof = p;
    return id;
  }

  DeviceCert MakeDeviceCert(std::string name) const {
    DeviceCert c;
    c.email = "ann@example.org";
    c.account = address_;
    c.account_pub = sender_.Public();
    c.ed_pub = device_.Public();
    c.name = std::move(name);
    c.ts_nano = kSent - kDayNanos;
    return c;
  }

  // A signed, intact, plain message to bob@example.net from a verified sender.
  Evidence evidence(const std::string& body = kPlainBody) const {
    Evidence ev;
    ev.from = "ann@example.org";
    ev.readers = {"bob@example.net"};
    ev.subject = kSubject;
    ev.body = body;
    ev.attestation = std::make_shared<const Attestation>(attestation(body, sender_));
    ev.identity = std::make_shared<const Identity>(identity());
    ev.known = {"example.org", "example.net"};
    ev.now = kNow;
    const Bytes gw = gateway_.Public();
    ev.trusted = [gw](ByteView key) { return Bytes(key.begin(), key.end()) == gw; };
    return ev;
  }

  static void EditAttestation(Evidence& ev, const std::function<void(Attestation&)>& f) {
    Attestation a = *ev.attestation;
    f(a);
    ev.attestation = std::make_shared<const Attestation>(std::move(a));
  }
  static void EditIdentity(Evidence& ev, const std::function<void(Identity&)>& f) {
    Identity id = *ev.identity;
    f(id);
    ev.identity = std::make_shared<const Identity>(std::move(id));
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
  const DeviceCert laptop = MakeDeviceCert("Ann's laptop");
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
  const auto as_ann = [&](Evidence& ev) {
    ev.readers = {"Ann@Example.org"};
    ev.own_keys = {address_};
  };

  const std::vector<Case> cases = {
      // Unsigned mail.
      {"plain unsigned",
       [](Evidence& ev) { ev.attestation = nullptr; },
       "unprotected",
       "neutral",
       kUnprotected,
       {}},
      {"sealed unsigned",
       [&](Evidence& ev) {
         ev.attestation = nullptr;
         ev.body = kSealedBody;
       },
       "unprotected",
       "neutral",
       kUnprotected,
       {kF16},
       true},
      {"unsigned lookalike",
       [](Evidence& ev) {
         ev.attestation = nullptr;
         ev.from = "ann@examp1e.org";
       },
       "suspicious",
       "danger",
       {"This address imitates one you know",
        "The sender's domain closely resembles example.org, which you do correspond with. This "
        "is the most common shape of a phishing attempt."},
       {kLookalike}},
      {"sealed unsigned lookalike",
       [&](Evidence& ev) {
         ev.attestation = nullptr;
         ev.body = kSealedBody;
         ev.from = "ann@examp1e.org";
       },
       "suspicious",
       "danger",
       {"This address imitates one you know",
        "The sender's domain closely resembles example.org, which you do correspond with. This "
        "is the most common shape of a phishing attempt."},
       {kF16, kLookalike},
       true},
      {"unsigned without known domains",
       [](Evidence& ev) {
         ev.attestation = nullptr;
         ev.from = "ann@examp1e.org";
         ev.known.clear();
       },
       "unprotected",
       "neutral",
       kUnprotected,
       {}},

      // Signed and intact.
      {"verified", nullptr, "verified", "good", kVerified, {kF4, kF11, kF13}},
      {"verified, sealed and opened",
       [&](Evidence& ev) {
         ev.body = kSealedBody;
         ev.attestation = std::make_shared<const Attestation>(sealed);
         ev.opened = true;
       },
       "verified",
       "good",
       kVerified,
       {kF1, kF11, kF13, kF15},
       true},
      {"verified, sealed for someone else",
       [&](Evidence& ev) {
         ev.body = kSealedBody;
         ev.attestation = std::make_shared<const Attestation>(sealed);
       },
       "verified",
       "good",
       kVerified,
       {kF2, kF11, kF13, kF15},
       true},
      {"body hash in upper case",
       [](Evidence& ev) {
         EditAttestation(ev, [](Attestation& a) {
           for (char& c : a.body_hash) c = static_cast<char>(std::toupper(c));
         });
       },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, kF13}},
      {"sender address cased and spaced differently",
       [](Evidence& ev) {
         EditAttestation(ev, [](Attestation& a) { a.from_email = " Ann@Example.ORG"; });
       },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, kF13}},
      {"no recipient hashes",
       [](Evidence& ev) {
         EditAttestation(ev, [](Attestation& a) {
           a.recipients.clear();
           a.to_email = "someone@example.net";
         });
       },
       "verified",
       "good",
       kVerified,
       {kF4, kF13}},
      {"one of several readers is a recipient",
       [](Evidence& ev) {
         ev.readers = {"me@home.example", "Carl@Example.NET"};
       },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, kF13}},
      {"no published identity",
       [](Evidence& ev) { ev.identity = nullptr; },
       "signed_claimed",
       "neutral",
       kClaimed,
       {kF4, kF11, kF14}},
      {"no mailbox proof",
       [](Evidence& ev) { EditIdentity(ev, [](Identity& id) { id.proof = nullptr; }); },
       "signed_claimed",
       "neutral",
       kClaimed,
       {kF4, kF11, kF14}},
      {"gateway not trusted",
       [](Evidence& ev) { ev.trusted = nullptr; },
       "signed_claimed",
       "neutral",
       kClaimed,
       {kF4, kF11, kF14}},
      {"sealed, claimed",
       [&](Evidence& ev) {
         ev.body = kSealedBody;
         ev.attestation = std::make_shared<const Attestation>(sealed);
         ev.opened = true;
         ev.identity = nullptr;
       },
       "signed_claimed",
       "neutral",
       kClaimed,
       {kF1, kF11, kF14, kF15},
       true},
      {"key changed while verified",
       [](Evidence& ev) {
         EditIdentity(ev, [](Identity& id) { id.previous_keys = {{"00ff", kNow}}; });
       },
       "key_changed",
       "caution",
       kKeyChanged,
       {kF4, kF11, kF12}},
      {"key changed 31 days ago",
       [](Evidence& ev) {
         EditIdentity(ev, [](Identity& id) {
           id.previous_keys = {{"00ff", kNow - 31 * kDayNanos}};
         });
       },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, kF13}},
      {"sealed, key changed",
       [&](Evidence& ev) {
         ev.body = kSealedBody;
         ev.attestation = std::make_shared<const Attestation>(sealed);
         EditIdentity(ev, [](Identity& id) { id.previous_keys = {{"00ff", kNow}}; });
       },
       "key_changed",
       "caution",
       kKeyChanged,
       {kF2, kF11, kF12, kF15},
       true},
      {"verified on a lookalike domain",
       [](Evidence& ev) {
         ev.from = "ann@examp1e.org";
         EditAttestation(ev, [](Attestation& a) { a.from_email = "ann@examp1e.org"; });
       },
       "suspicious",
       "caution",
       {"Verified, but the address imitates one you know",
        "Whoever sent this does control ann@examp1e.org. But that domain closely resembles "
        "example.org, which you do correspond with — confirming a mailbox proves who holds it, "
        "not that it is who you think."},
       {kF4, kF11, kF13, kLookalike}},
      {"claimed on a lookalike domain is not checked",
       [](Evidence& ev) {
         ev.from = "ann@examp1e.org";
         ev.identity = nullptr;
         EditAttestation(ev, [](Attestation& a) { a.from_email = "ann@examp1e.org"; });
       },
       "signed_claimed",
       "neutral",
       {kClaimed.headline,
        "The message is signed with a key and arrived unaltered. Nobody has confirmed that this "
        "key belongs to ann@examp1e.org — treat the identity as unproven until they verify their "
        "mailbox."},
       {kF4, kF11, kF14}},

      // Devices.
      {"signed on a named device",
       [&](Evidence& ev) {
         ev.attestation = std::make_shared<const Attestation>(by_device);
         EditIdentity(
             ev, [&](Identity& id) { id.devices = {std::make_shared<const DeviceCert>(laptop)}; });
       },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, device_named, kF13}},
      {"signed on an unnamed device",
       [&](Evidence& ev) {
         ev.attestation = std::make_shared<const Attestation>(by_device);
         EditIdentity(ev, [&](Identity& id) {
           id.devices = {std::make_shared<const DeviceCert>(MakeDeviceCert(""))};
         });
       },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, device_unnamed, kF13}},
      {"device of a sender whose key changed",
       [&](Evidence& ev) {
         ev.attestation = std::make_shared<const Attestation>(by_device);
         EditIdentity(ev, [&](Identity& id) {
           id.devices = {std::make_shared<const DeviceCert>(laptop)};
           id.previous_keys = {{"00ff", kNow - kDayNanos}};
         });
       },
       "key_changed",
       "caution",
       kKeyChanged,
       {kF4, kF11, device_named, kF12}},
      {"device withdrawn before signing",
       [&](Evidence& ev) {
         ev.attestation = std::make_shared<const Attestation>(by_device);
         DeviceRevocation r;
         r.email = "ann@example.org";
         r.account = address_;
         r.ed_pub = device_.Public();
         r.ts_nano = kSent - 1;
         EditIdentity(ev, [&](Identity& id) {
           id.devices = {std::make_shared<const DeviceCert>(laptop)};
           id.device_revocations = {std::make_shared<const DeviceRevocation>(r)};
         });
       },
       "wrong_key",
       "danger",
       kWrongKey,
       {kF4, kF9}},

      // Wrong key and not addressed end the evaluation.
      {"wrong key",
       [&](Evidence& ev) { ev.attestation = std::make_shared<const Attestation>(by_stranger); },
       "wrong_key",
       "danger",
       kWrongKey,
       {kF4, kF9}},
      {"wrong key on a sealed body",
       [&](Evidence& ev) {
         Attestation a = attestation(kSealedBody, stranger_);
         ev.body = kSealedBody;
         ev.attestation = std::make_shared<const Attestation>(a);
         ev.opened = true;
       },
       "wrong_key",
       "danger",
       kWrongKey,
       {kF1, kF9},
       true},
      {"identity without a binding is no wrong key",
       [&](Evidence& ev) {
         ev.attestation = std::make_shared<const Attestation>(by_stranger);
         EditIdentity(ev, [](Identity& id) { id.binding = nullptr; });
       },
       "signed_claimed",
       "neutral",
       kClaimed,
       {kF4, kF11, kF14}},
      {"not addressed",
       [](Evidence& ev) { ev.readers = {"dave@example.net"}; },
       "not_addressed",
       "caution",
       kNotAddressed,
       {kF4, kF10}},
      {"not addressed, no readers at all",
       [](Evidence& ev) { ev.readers.clear(); },
       "not_addressed",
       "caution",
       kNotAddressed,
       {kF4, kF10}},
      {"not addressed stops before device, key and privacy",
       [&](Evidence& ev) {
         Attestation a = attestation(kSealedBody, device_);
         ev.body = kSealedBody;
         ev.attestation = std::make_shared<const Attestation>(a);
         ev.opened = true;
         ev.readers = {"dave@example.net"};
         EditIdentity(ev, [&](Identity& id) {
           id.devices = {std::make_shared<const DeviceCert>(laptop)};
           id.previous_keys = {{"00ff", kNow}};
         });
       },
       "not_addressed",
       "caution",
       kNotAddressed,
       {kF1, kF10},
       true},

      // The reader's own mail (Ann checking what she sent): known by her own keys, never by
      // the address alone.
      {"own message, not among its recipients",
       [&](Evidence& ev) { as_ann(ev); },
       "verified",
       "good",
       kOwnVerified,
       {kF4, kOwn, kF13}},
      {"own message that also went to herself",
       [&](Evidence& ev) {
         as_ann(ev);
         ev.readers.push_back("carl@example.net");
       },
       "verified",
       "good",
       {kOwnVerified.headline,
        "It is signed with your own key and arrived exactly as you wrote it."},
       {kF4, kF11, kF13}},
      {"own message, sealed, from her laptop, just after a key change",
       [&](Evidence& ev) {
         as_ann(ev);
         ev.body = kSealedBody;
         ev.attestation = std::make_shared<const Attestation>(attestation(kSealedBody, device_));
         ev.opened = true;
         EditIdentity(ev, [&](Identity& id) {
           id.devices = {std::make_shared<const DeviceCert>(laptop)};
           id.previous_keys = {{"00ff", kNow}};
         });
       },
       "verified",
       "good",
       kOwnVerified,
       {kF1, kOwn, device_named, kF13, kF15},
       true},
      {"own message on a lookalike of a known domain",
       [&](Evidence& ev) {
         as_ann(ev);
         ev.from = "ann@examp1e.org";
         ev.readers = {"ann@examp1e.org"};
         EditAttestation(ev, [](Attestation& a) { a.from_email = "ann@examp1e.org"; });
       },
       "verified",
       "good",
       kOwnVerified,
       {kF4, kOwn, kF13}},
      {"own message with an earlier key and no published identity",
       [&](Evidence& ev) {
         as_ann(ev);
         ev.own_keys = {"ffff", address_};
         ev.identity = nullptr;
       },
       "signed_claimed",
       "neutral",
       kOwnClaimed,
       {kF4, kOwn, kF14}},
      {"own message altered",
       [&](Evidence& ev) {
         as_ann(ev);
         ev.body += " Or else.";
       },
       "tampered",
       "danger",
       kAltered,
       {kF5}},
      {"in her name with another key than the published one",
       [&](Evidence& ev) {
         as_ann(ev);
         ev.attestation = std::make_shared<const Attestation>(by_stranger);
       },
       "wrong_key",
       "danger",
       kWrongKey,
       {kF4, kF9}},
      {"in her name with another key, nothing published",
       [&](Evidence& ev) {
         as_ann(ev);
         ev.attestation = std::make_shared<const Attestation>(by_stranger);
         ev.identity = nullptr;
       },
       "not_addressed",
       "caution",
       kNotAddressed,
       {kF4, kF10}},
      {"her address but her keys unknown (locked)",
       [&](Evidence& ev) {
         as_ann(ev);
         ev.own_keys.clear();
       },
       "not_addressed",
       "caution",
       kNotAddressed,
       {kF4, kF10}},
      {"her key but someone else's address",
       [&](Evidence& ev) { ev.own_keys = {address_}; },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, kF13}},

      // Tampering, in the order the checks run.
      {"body altered",
       [](Evidence& ev) { ev.body += " Or else."; },
       "tampered",
       "danger",
       kAltered,
       {kF5}},
      {"sealed body altered",
       [&](Evidence& ev) {
         ev.body = kSealedBody;
         ev.opened = true;
       },
       "tampered",
       "danger",
       kAltered,
       {kF3},
       true},
      {"body and subject altered",
       [](Evidence& ev) {
         ev.body += " Or else.";
         ev.subject = "Invoice 43";
       },
       "tampered",
       "danger",
       SubjectChanged("Invoice 43"),
       {kF5, kF7}},
      {"other sender and body altered",
       [](Evidence& ev) {
         ev.body += " Or else.";
         EditAttestation(ev, [](Attestation& a) { a.from_email = "mallory@example.org"; });
       },
       "tampered",
       "danger",
       kOtherSender,
       {kF5, kF6}},
      {"subject differs only by reply prefix and case",
       [](Evidence& ev) { ev.subject = "RE: invoice  42"; },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, kF13}},
      {"empty received subject is no mismatch",
       [](Evidence& ev) { ev.subject.clear(); },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, kF13}},
      {"clear-text subject changed",
       [](Evidence& ev) {
         ev.subject = "Urgent: new bank details";
         EditAttestation(ev, [](Attestation& a) {
           a.subject_hash.clear();
           a.subject = kSubject;
         });
       },
       "tampered",
       "danger",
       SubjectChanged("Urgent: new bank details"),
       {kF4, kF7}},
      {"clear-text subject kept",
       [](Evidence& ev) {
         ev.subject = "Fwd: Invoice 42";
         EditAttestation(ev, [](Attestation& a) {
           a.subject_hash.clear();
           a.subject = kSubject;
         });
       },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, kF13}},
      {"no signed subject at all",
       [](Evidence& ev) {
         ev.subject = "Anything";
         EditAttestation(ev, [](Attestation& a) { a.subject_hash.clear(); });
       },
       "verified",
       "good",
       kVerified,
       {kF4, kF11, kF13}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evidence ev = evidence();
    if (c.edit) c.edit(ev);
    const Verdict v = Evaluate(&ev, kHasher);
    EXPECT_EQ(OutcomeName(v.outcome), c.outcome);
    EXPECT_EQ(RiskName(v.risk), c.risk);
    EXPECT_EQ(v.headline, c.words.headline);
    EXPECT_EQ(v.detail, c.words.detail);
    EXPECT_EQ(v.signals, c.signals);
    EXPECT_EQ(v.encrypted, c.encrypted);
    EXPECT_FALSE(v.organisation.has_value());
    EXPECT_EQ(v.own, c.words.headline == "You sent this message");
  }
}

// Recipient and subject hashes are salted with the attestation's time, so they are made again for
// each time tried.
TEST_F(VerdictTest, OneDayAheadIsTheLimit) {
  for (const int64_t ahead : {kDayNanos, kDayNanos + 1}) {
    Evidence ev = evidence();
    EditAttestation(ev, [&](Attestation& a) {
      a.ts_nano = kNow + ahead;
      const std::vector<std::string> to = {"bob@example.net"};
      a.recipients = RecipientHashes(kHasher, a.sender, to, a.ts_nano);
      a.subject_hash = SubjectHashFor(kHasher, a.sender, kSubject, a.ts_nano);
    });
    const Verdict v = Evaluate(&ev, kHasher);
    if (ahead == kDayNanos) {
      EXPECT_EQ(v.outcome, protect::Outcome::kVerified);
      EXPECT_EQ(v.signals, (std::vector<Signal>{kF4, kF11, kF13}));
    } else {
      EXPECT_EQ(v.outcome, protect::Outcome::kTampered);
      EXPECT_EQ(v.signals, (std::vector<Signal>{kF4, kF8}));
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
  ev.now = std::numeric_limits<int64_t>::max();
  EditAttestation(ev, [](Attestation& a) {
    a.ts_nano = std::numeric_limits<int64_t>::max();
    a.subject_hash.clear();
  });
  // Not dated in the future at the same instant; the recipients were hashed with the old time.
  const Verdict latest = Evaluate(&ev, kHasher);
  EXPECT_EQ(latest.outcome, protect::Outcome::kNotAddressed);
  EXPECT_EQ(latest.signals, (std::vector<Signal>{kF4, kF10}));
  ev.now = std::numeric_limits<int64_t>::min();
  const Verdict earliest = Evaluate(&ev, kHasher);
  EXPECT_EQ(earliest.outcome, protect::Outcome::kTampered);
  EXPECT_EQ(earliest.signals, (std::vector<Signal>{kF4, kF8}));
  EXPECT_EQ(Evaluate(&ev, kHasher).headline,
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
  ev.attestation = nullptr;
  const Verdict v = Evaluate(&ev, kHasher);
  EXPECT_EQ(ToJSON(v.ToJSON()),
            R"({"outcome":"unprotected","risk":"neutral","headline":"Not protected",)"
            R"("detail":"Ordinary mail. Nothing is wrong with it, but nothing about the sender )"
            R"(is proven either.","signals":[],"encrypted":false})");
}

TEST(Verdict, JSONKeyOrderAndOrganisation) {
  Verdict v;
  v.outcome = protect::Outcome::kVerified;
  v.risk = protect::Risk::kGood;
  v.headline = "H";
  v.detail = "D";
  v.signals = {{"content", "pass", "S"}};
  v.encrypted = true;
  v.organisation = OrgBadge{"Example Limited", "GB", "", "example.org"};
  EXPECT_EQ(ToJSON(v.ToJSON()),
            R"({"outcome":"verified","risk":"good","headline":"H","detail":"D",)"
            R"("signals":[{"name":"content","status":"pass","detail":"S"}],"encrypted":true,)"
            R"("organisation":{"legal_name":"Example Limited","country":"GB",)"
            R"("domain":"example.org"}})");
  v.organisation->reg_no = "0123";
  EXPECT_EQ(ToJSON(v.organisation->ToJSON()),
            R"({"legal_name":"Example Limited","country":"GB","reg_no":"0123",)"
            R"("domain":"example.org"})");
}

TEST(HashWith, BodyHashOrEmpty) {
  EXPECT_EQ(HashWith(nullptr, "text"), "");
  // The first 32 bytes of SHA-512 of "text" (its own canonical body), worked out apart from
  // this code.
  const std::string want = "eaf2c12742cb8c161bcbd84b032b9bb98999a23282542672ca01cc6edd268f7d";
  EXPECT_EQ(HashWith(&kHasher, "text"), want);
  EXPECT_EQ(HashBody(kHasher, "text"), want);
  EXPECT_EQ(HashWith(&kHasher, "text\r\n"), want);
}

TEST(RecentKeyChange, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t k30 = 30 * kDayNanos;
  auto make = [](std::vector<KeyChange> keys) {
    Identity id;
    auto b = std::make_shared<Binding>();
    b->address = "AbCd";
    id.binding = b;
    id.previous_keys = std::move(keys);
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
    EXPECT_EQ(RecentKeyChange(&id, r.sender, r.now), r.want);
  }
  EXPECT_FALSE(RecentKeyChange(nullptr, "abcd", kNow));
  Identity unbound = make({{"x", kNow}});
  unbound.binding = nullptr;
  EXPECT_FALSE(RecentKeyChange(&unbound, "abcd", kNow));
}

// An organisation that administers example.org, verified through a test root.
class OrganisationTest : public VerdictTest {
 protected:
  OrganisationTest() : root_(KeyFromByte(10)), inter_(KeyFromByte(11)), admin_(KeyFromByte(12)) {
    roots_ = {HexEncode(root_.Public())};
  }

  std::shared_ptr<const OrgVerified> verified(std::string reg_no) const {
    auto c = std::make_shared<VerifyIntermediate>();
    c->pub = inter_.Public();
    c->root_pub = root_.Public();
    c->not_before_nano = kNow - 10 * kDayNanos;
    c->not_after_nano = kNow + 300 * kDayNanos;
    c->signature = root_.Sign(VerifyIntermediateSignable(*c));
    auto r = std::make_shared<OrgVerified>();
    r->domain = "example.org";
    r->legal_name = "Example Limited";
    r->country = "GB";
    r->reg_no = std::move(reg_no);
    r->admin_pub = admin_.Public();
    r->ts_nano = kNow - kDayNanos;
    r->expires_nano = kNow + 90 * kDayNanos;
    r->intermediate = c;
    r->signature = inter_.Sign(OrgVerifiedSignable(*r));
    return r;
  }

  // The sender's identity with a mailbox proof made by the organisation's administrator.
  Identity OrgIdentity(const std::string& email) const {
    Identity id = identity();
    auto org = std::make_shared<OrgDomain>();
    org->domain = "example.org";
    org->name = "Example";
    org->admin_pub = admin_.Public();
    org->ts_nano = kNow - 20 * kDayNanos;
    org->expires_nano = kNow + 200 * kDayNanos;
    org->gateway_pub = gateway_.Public();
    auto p = std::make_shared<MailboxProof>(*id.proof);
    p->email = email;
    p->gateway_pub = admin_.Public();
    p->org_auth = org;
    id.proof = p;
    return id;
  }

  Verdict VerifiedVerdict(const Identity& id) const {
    Evidence ev = evidence();
    ev.identity = std::make_shared<const Identity>(id);
    return Evaluate(&ev, kHasher);
  }

  crypto::Ed25519Key root_, inter_, admin_;
  std::vector<std::string> roots_;
};

TEST_F(OrganisationTest, AddsBadgeAndSignalToVerified) {
  const Identity id = OrgIdentity("ann@example.org");
  for (const std::string reg_no : {"01234567", ""}) {
    SCOPED_TRACE(reg_no);
    VerifiedState state;
    state.record = verified(reg_no);
    Verdict v = VerifiedVerdict(id);
    ASSERT_EQ(v.outcome, protect::Outcome::kVerified);
    const Verdict before = v;
    AddOrganisation(v, &id, &state, kNow, roots_);
    EXPECT_EQ(v.outcome, before.outcome);
    EXPECT_EQ(v.risk, before.risk);
    EXPECT_EQ(v.headline, before.headline);
    EXPECT_EQ(v.organisation, (OrgBadge{"Example Limited", "GB", reg_no, "example.org"}));
    const std::string who =
        reg_no.empty() ? "Example Limited (GB)" : "Example Limited (GB, registration 01234567)";
    ASSERT_EQ(v.signals.size(), before.signals.size() + 1);
    EXPECT_EQ(v.signals.back(),
              (Signal{"organisation", "pass",
                      "Verified organisation: " + who +
                          ", example.org. Corvane checked the company, and the organisation "
                          "confirmed this mailbox."}));
  }
}

TEST_F(OrganisationTest, LeavesOtherVerdictsAlone) {
  VerifiedState state;
  state.record = verified("01234567");
  const Identity id = OrgIdentity("ann@example.org");
  const Identity other_domain = OrgIdentity("ann@elsewhere.example");
  const Identity gateway_proof = identity();

  Evidence lookalike = evidence();
  lookalike.from = "ann@examp1e.org";
  EditAttestation(lookalike, [](Attestation& a) { a.from_email = "ann@examp1e.org"; });
  lookalike.identity = std::make_shared<const Identity>(id);
  const Verdict suspicious = Evaluate(&lookalike, kHasher);
  ASSERT_EQ(suspicious.outcome, protect::Outcome::kSuspicious);

  Evidence unsigned_ev = evidence();
  unsigned_ev.attestation = nullptr;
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
      {"no identity", VerifiedVerdict(id), nullptr, &state, roots_},
      {"proof made by a gateway", VerifiedVerdict(gateway_proof), &gateway_proof, &state, roots_},
      {"no verification state", VerifiedVerdict(id), &id, nullptr, roots_},
      {"proof for another domain", VerifiedVerdict(other_domain), &other_domain, &state, roots_},
      {"untrusted root", VerifiedVerdict(id), &id, &state, {HexEncode(Bytes(32, 7))}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Verdict v = r.verdict;
    AddOrganisation(v, r.identity, r.state, kNow, r.roots);
    EXPECT_FALSE(v.organisation.has_value());
    EXPECT_EQ(v.signals, r.verdict.signals);
    EXPECT_EQ(v.outcome, r.verdict.outcome);
  }
}

}  // namespace
}  // namespace corvane::protect
