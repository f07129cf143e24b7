/*
 * Tests the secure message from its byte layouts up to the notice text sent with a link. The first
 * group compares hashes and signed bytes with fixed values, so any change of layout shows up
 * there. The later groups create fresh random keys, build real messages through
 * BuildSecureMessage, and open or alter the results. The helpers Gateway, Sender and Input supply
 * a valid starting point, and most tables then change one thing per case and compare the exact
 * error text.
 */
#include "protect/secure_message.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "keywrap/keywrap.h"
#include "mail/envelope.h"
#include "protect/secure_build.h"
#include "protect/secure_keys.h"
#include "protect/secure_link.h"
#include "protect/secure_notice.h"
#include "protect/secure_open.h"

namespace corvane::protect {
namespace {

// Expected values below were computed independently of this code (Python hashlib over the
// layouts written out in each test).

constexpr int64_t kTs = 1700000000000000000;  // 2023-11-14T22:13:20Z

// The length prefix written out by hand, independent of the code under test: U32(17) is 00 00 00
// 11.
std::string U32(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}
// Rep gives text for the expected layouts, while B gives Bytes for the record fields.
std::string Rep(size_t n, uint8_t b) { return std::string(n, static_cast<char>(b)); }
Bytes B(size_t n, uint8_t b) { return Bytes(n, b); }
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A record with every field fixed, for the byte layouts.
SecureMessage FixedMessage() {
  // Made for layouts only: id and signature stay empty and the sender is not the hash of
  // sender_pub, so this record does not pass Verify.
  SecureMessage m;
  m.v = 1;
  m.sender = std::string(64, 'a');
  m.sender_pub = B(32, 0x11);
  m.from_email = "alice@example.org";
  m.reply_pub = B(32, 0x22);
  m.pass = true;
  m.ts_nano = kTs;
  m.expires_nano = kTs + 30 * kNanosPerDay;
  // Each byte field has a fill value of its own, so two swapped fields change the layout even
  // where their lengths agree, as with the two public keys.
  m.iv = B(12, 0x33);
  m.ct = B(16, 0x44);
  m.wrap_link = B(60, 0x55);
  m.wrap_sender = B(92, 0x66);
  m.key_commit = std::string(64, 'b');
  m.gates.push_back(SecureGate{B(32, 0x77), B(32, 0x88), B(3, 0x99)});
  return m;
}

// Writes the signed layout out field by field and compares it with Signable, then pins the two
// hashes derived from the same record.
TEST(SecureMessageBytes, GoldenLayoutAndDerivations) {
  const SecureMessage m = FixedMessage();
  const std::string content_hash =
      "0247073b976dbaa45d2812846a857ecc5a9c9e739376d80010fde288923280fb";
  EXPECT_EQ(HexEncode(ContentHash(m.iv, m.ct)), content_hash);

  std::string want = "corvane-secure:v1";
  want += U32(64) + std::string(64, 'a');             // Sender
  want += U32(32) + Rep(32, 0x11);                    // sender_pub
  want += U32(17) + "alice@example.org";              // from_email
  want += U32(32) + Rep(32, 0x22);                    // reply_pub
  want += '\x01';                                     // Pass
  // The explicit length 8 is needed because the value ends in two zero bytes, at which a plain C
  // string would stop.
  want += std::string("\x17\x97\x9c\xfe\x36\x2a\x00\x00", 8);  // ts_nano
  want += std::string("\x17\xa0\xd2\x67\x3d\x6c\x00\x00", 8);  // expires_nano, +30 days
  // The hash goes in as 32 raw bytes, not as its 64 hex characters.
  want += U32(32) + ToString(*HexDecode(content_hash));  // ContentHash(IV, CT)
  want += U32(60) + Rep(60, 0x55);                       // wrap_link
  want += U32(92) + Rep(92, 0x66);                       // wrap_sender
  want += U32(64) + std::string(64, 'b');             // KeyCommit
  want += U32(1);                                     // one gate
  want += U32(32) + Rep(32, 0x77) + U32(32) + Rep(32, 0x88) + U32(3) + Rep(3, 0x99);
  // The sum by hand: tag 17, sender 68, sender_pub 36, from_email 21, reply_pub 36, flag 1, times
  // 16, content hash 36, wraps 64 and 96, commitment 68, gate count 4, gate 79. Together 542, so a
  // slip in the expected text is caught before the comparison.
  ASSERT_EQ(want.size(), 542u);
  EXPECT_EQ(HexEncode(m.Signable()), HexEncode(AsBytes(want)));

  // Taken under the record tag and without the gates, so it differs from the id below although the
  // other fields are the same.
  EXPECT_EQ(HexEncode(m.RecordHash()),
            "2a8986f7dc16d99b827da2b12436fb6f90be9ca1242399d4e175e041ab80df61");
  EXPECT_EQ(m.DeriveID(), "de3fdf1e6942d51c250d62783e83dd29e3c9473df100cb662e40a59a70491593");
  EXPECT_EQ(m.Size(), 16u + 12 + 60 + 92 + 512 + 3 + 64);
}

TEST(SecureMessageBytes, GoldenPrimitives) {
  // Three different fill bytes make the order of the link, server and pass keys count: exchanging
  // two of them would give another result.
  EXPECT_EQ(HexEncode(OpenKey(B(32, 1), B(32, 2), B(32, 3))),
            "bfca25445ae8575b517bac89eac2aa8e012f77bff6b17868eb4d102497f6379a");
  EXPECT_EQ(KeyCommit(B(32, 4)),
            "00f75e73152e240fef0f596cd552376f964723436e5f4f1efdd24bbc541d84cc");
  // LinkCheck of the authenticator: SHA-256 applied twice.
  EXPECT_EQ(LinkCheck(LinkAuthenticator(B(32, 1))),
            "acbebf1d739a13094583346deffb2fe1c47fafac3ee7f00bd405b4a2bcd0712c");
  // 600,000 rounds over the NFC form of a passphrase typed decomposed and with spaces around.
  const Bytes salt = *HexDecode("0247073b976dbaa45d2812846a857ecc5a9c9e739376d80010fde288923280fb");
  // The bytes 61 CC 88 are "a" followed by a combining diaeresis. NFC joins them into U+00E4,
  // written C3 A4, so both ways of typing the passphrase lead to one key.
  const std::string typed = "  pa\xCC\x88ss \n";
  EXPECT_EQ(NormalizePassphrase(typed), "p\xC3\xA4ss");
  EXPECT_EQ(HexEncode(*PassKey(NormalizePassphrase(typed), salt)),
            "03c398bd400870e4fbd62714658b24c68124428d82b4897e5eb0313acb03a818");
  EXPECT_EQ(*PassKey("", salt), Bytes(32, 0));
  // The SHA-512 of empty input cut to its first 32 bytes, which shows that an address is a
  // truncated SHA-512 and not SHA-256.
  EXPECT_EQ(AddressOf(B(0, 0)), "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce");
  // The nonce is fresh on each call, so there is no fixed value to compare with. The test checks
  // the length, 12 + 32 + 16 = 60, and opens the wrap again.
  auto wrapped = WrapUnder(B(32, 9), B(32, 8));
  ASSERT_TRUE(wrapped.ok());
  ASSERT_EQ(wrapped->size(), 60u);
  EXPECT_EQ(*keywrap::AESOpen(B(32, 9), ByteView(*wrapped).first(12),
                              ByteView(*wrapped).subspan(12)),
            B(32, 8));
}

TEST(SecureMessageBytes, GoldenRevocationAndViewerKey) {
  SecureRevocation r;
  r.id = std::string(64, 'c');
  r.sender = std::string(64, 'a');
  r.sender_pub = B(32, 0x11);
  r.ts_nano = kTs;
  // The timestamp's last two zero bytes are appended as a counted string, since a literal joined
  // with + ends at its first zero byte.
  EXPECT_EQ(HexEncode(r.Signable()),
            HexEncode(AsBytes("corvane-secure-revoke:v1" + U32(64) + std::string(64, 'c') +
                              U32(64) + std::string(64, 'a') + U32(32) + Rep(32, 0x11) +
                              "\x17\x97\x9c\xfe\x36\x2a" + std::string(2, '\0'))));

  ViewerKey k;
  k.gateway_pub = B(32, 0x77);
  k.viewer_pub = B(32, 0x88);
  // The raw domain has 14 characters. The expected length prefix is 12, which shows that trimming
  // happens before the length is taken.
  k.domain = " Gate.Example\t";  // signed trimmed and lower-cased
  k.ts_nano = kTs;
  EXPECT_EQ(HexEncode(k.Signable()),
            HexEncode(AsBytes("corvane-viewer-key:v1" + U32(32) + Rep(32, 0x77) + U32(32) +
                              Rep(32, 0x88) + U32(12) + "gate.example" +
                              "\x17\x97\x9c\xfe\x36\x2a" + std::string(2, '\0'))));
}

TEST(SecureRevocation, NewSignsLowerCasedIdWithTheKey) {
  // NewSecureRevocation takes the 64-byte private form, the seed followed by the public key, which
  // is put together here.
  auto key = *crypto::Ed25519Key::FromSeed(B(32, 5));
  Bytes priv = key.Seed();
  priv.insert(priv.end(), key.Public().begin(), key.Public().end());
  auto r = NewSecureRevocation(priv, std::string(64, 'A'), kTs);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, std::string(64, 'a'));
  EXPECT_EQ(r->sender, AddressOf(key.Public()));
  EXPECT_TRUE(crypto::Verify(r->Signable(), r->signature, key.Public()));
  // SecureRevocation has no operator==, so the round trip is judged by the signed bytes, which
  // cover each field except the signature.
  auto back = SecureRevocation::FromJSON(r->ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Signable(), r->Signable());
}

// ---- building ----

struct X25519Pair {
  Bytes scalar, pub;
};
// The public half is computed from the scalar, so the two always belong together.
X25519Pair NewX25519() {
  X25519Pair p{crypto::RandomOrDie(32), {}};
  p.pub = *crypto::X25519PublicFromScalar(p.scalar);
  return p;
}

// A gateway has two key pairs: the Ed25519 key is its identity and signs vk, and the X25519 viewer
// pair opens the boxes sealed for it.
struct Gateway {
  crypto::Ed25519Key key;
  X25519Pair viewer;
  ViewerKey vk;
};
Gateway NewGateway(std::string domain) {
  Gateway g{*crypto::Ed25519Key::Generate(), NewX25519(), {}};
  g.vk.gateway_pub = g.key.Public();
  g.vk.viewer_pub = g.viewer.pub;
  g.vk.domain = std::move(domain);
  g.vk.ts_nano = kTs;
  // Signing comes last because Signable reads the other four fields; a field set afterwards would
  // make the signature invalid.
  g.vk.signature = g.key.Sign(g.vk.Signable());
  return g;
}

// The signing key gives the sender's address, and the X25519 pair serves both as reply key and as
// the way back into the sender's own messages.
struct Sender {
  crypto::Ed25519Key key = *crypto::Ed25519Key::Generate();
  X25519Pair enc = NewX25519();
  // The seed and then the public key, 64 bytes in all, the form the builder expects. The builder
  // also checks that the two halves match.
  Bytes Private() const {
    Bytes p = key.Seed();
    p.insert(p.end(), key.Public().begin(), key.Public().end());
    return p;
  }
};

// A complete input that builds as it stands. Payload sender, sending time and lifetime are left
// unset, so the builder has to fill them in.
SecureBuildInput Input(const Sender& s, const std::vector<Gateway>& gws) {
  SecureBuildInput in;
  in.signing = s.Private();
  in.reply_pub = s.enc.pub;
  // The leading space and the capitals are deliberate: the built message must carry the canonical
  // form.
  in.from = " Alice@Example.org";
  SecurePayload p;
  p.subject = "Quarterly figures";
  p.body = "See attached.";
  p.attachments.push_back(SecureAttachment{"q3.pdf", "application/pdf", ToBytes("%PDF-1.4")});
  in.payload = p;
  in.recipients = {"carol@example.net"};
  for (const auto& g : gws) in.gateways.push_back(g.vk);
  in.now = kTs;
  return in;
}

// Follows one message through all its readers: the sender reopens it, each gateway opens its box,
// and a reader combines server key, link key and passphrase. Then it shows that a wrong key, a
// missing passphrase or altered data does not open it.
TEST(BuildSecureMessage, OpensForEachKeyHolderAndNoOneElse) {
  const Sender alice;
  const std::vector<Gateway> gws = {NewGateway("gw1.example"), NewGateway("gw2.example")};
  SecureBuildInput in = Input(alice, gws);
  // The second entry equals a visible recipient once lower-cased, so only dave may be left in the
  // hidden list of the gate secret.
  in.hidden = {"dave@example.net", "CAROL@example.net"};  // carol is visible already
  // The spaces must be gone before the key is derived: further down the plain "sesame" has to give
  // the same pass key.
  in.passphrase = " sesame ";
  auto built = BuildSecureMessage(in);
  ASSERT_TRUE(built.ok()) << built.error().text();
  const SecureMessage& m = built->message;
  ASSERT_TRUE(m.Verify().ok());
  EXPECT_EQ(m.from_email, "alice@example.org");
  EXPECT_TRUE(m.pass);
  EXPECT_EQ(m.expires_nano - m.ts_nano, kSecureDefaultLifetime);
  ASSERT_EQ(m.gates.size(), 2u);
  ASSERT_EQ(built->link_key.size(), 32u);

  // The sender reopens it.
  auto own = OpenSecureAsSender(m, alice.enc.scalar, alice.enc.pub);
  ASSERT_TRUE(own.ok()) << own.error().text();
  EXPECT_EQ(own->from, "alice@example.org");
  EXPECT_EQ(own->subject, "Quarterly figures");
  EXPECT_EQ(own->sent, "2023-11-14T22:13:20Z");
  EXPECT_EQ(own->attachments, in.payload->attachments);

  // Each gateway opens its own box, and only its own: a padded secret naming the recipients.
  for (size_t i = 0; i < gws.size(); ++i) {
    // The gate tag is passed to Open along with the viewer's key pair, so the caller must name the
    // purpose the box was sealed for.
    auto secret_text = keywrap::Open(AsBytes(kSecureGateTag), m.gates[i].box, gws[i].viewer.scalar,
                                     gws[i].viewer.pub);
    ASSERT_TRUE(secret_text.ok());
    // Both boxes hold a text of one fixed size, so the length of a box does not tell how many
    // recipients there are.
    EXPECT_EQ(secret_text->size(), kGateSecretSize);
    auto secret = GateSecret::FromJSON(*ParseJSON(AsString(*secret_text)));
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(secret->recipients, std::vector<std::string>{"carol@example.net"});
    EXPECT_EQ(secret->hidden, std::vector<std::string>{"dave@example.net"});
    // This ties the box to its message. It works because RecordHash leaves the gates out and is
    // therefore known before sealing.
    EXPECT_EQ(secret->record, HexEncode(m.RecordHash()));
    EXPECT_EQ(secret->link_check, LinkCheck(LinkAuthenticator(built->link_key)));

    // With the server key, the link key and the passphrase, the content opens.
    auto pass_key = PassKey("sesame", ContentHash(m.iv, m.ct));
    Bytes open_key = OpenKey(built->link_key, secret->k_server, *pass_key);
    // The first 12 bytes of the wrap are the nonce; the other 48 are the encrypted content key and
    // its tag.
    auto content_key = keywrap::AESOpen(open_key, ByteView(m.wrap_link).first(12),
                                        ByteView(m.wrap_link).subspan(12));
    ASSERT_TRUE(content_key.ok());
    auto payload = OpenPayload(m, *content_key);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload->body, "See attached.");

    // Without the passphrase the wrap stays closed.
    Bytes no_pass = OpenKey(built->link_key, secret->k_server, Bytes(32, 0));
    EXPECT_FALSE(keywrap::AESOpen(no_pass, ByteView(m.wrap_link).first(12),
                                  ByteView(m.wrap_link).subspan(12))
                     .ok());

    // 1 - i picks the other of exactly two gateways. A third one in gws would need a different
    // choice here.
    const Gateway& other = gws[1 - i];
    EXPECT_FALSE(keywrap::Open(AsBytes(kSecureGateTag), m.gates[i].box, other.viewer.scalar,
                               other.viewer.pub)
                     .ok());
  }

  // Another user's key does not open it; nor does the right key with an altered commitment.
  const Sender bob;
  EXPECT_EQ(OpenSecureAsSender(m, bob.enc.scalar, bob.enc.pub).error().text(),
            "protect: this message was not sent with your key");
  SecureMessage altered = m;
  // The first digit always changes and remains lower-case hex, so the commitment keeps its form
  // and only its value is wrong.
  altered.key_commit[0] = altered.key_commit[0] == '0' ? '1' : '0';
  EXPECT_EQ(OpenSecureAsSender(altered, alice.enc.scalar, alice.enc.pub).error().text(),
            "protect: the key does not match the one the sender committed to");
  // Starts again from the intact message, so that the damaged ciphertext is the only difference
  // and the commitment error cannot come first.
  altered = m;
  altered.ct[0] ^= 1;
  EXPECT_EQ(OpenSecureAsSender(altered, alice.enc.scalar, alice.enc.pub).error().text(),
            "protect: the message could not be decrypted");

  // The JSON form carries the record unchanged.
  auto back = SecureMessage::FromJSON(*ParseJSON(ToJSON(m.ToJSON())));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->Verify().ok());
}

// Each case alters a valid input and names the exact error, or an empty text where the altered
// input must still build and verify. Limits are tried from both sides, such as 1 hour against 59
// minutes.
TEST(BuildSecureMessage, InputErrors) {
  const Sender alice;
  const std::vector<Gateway> gws = {NewGateway("gw.example")};
  std::vector<std::string> many;
  // Gives r0 to r20, one address more than a message may have.
  for (int i = 0; i < 21; ++i) many.push_back("r" + std::to_string(i) + "@example.net");
  struct Case {
    std::string name;
    std::function<void(SecureBuildInput&)> change;
    std::string want;  // empty: builds and verifies
  } cases[] = {
      {"no payload", [](auto& in) { in.payload.reset(); }, "protect: incomplete secure message"},
      {"short key", [](auto& in) { in.signing.resize(32); }, "protect: incomplete secure message"},
      {"short reply key", [](auto& in) { in.reply_pub.resize(31); },
       "protect: incomplete secure message"},
      {"no recipients",
       [](auto& in) {
         // Blank entries are dropped rather than reported as bad addresses, so this list counts as
         // empty.
         in.recipients = {" ", ""};
       },
       "protect: a secure message needs a recipient"},
      {"only hidden", [](auto& in) { in.recipients.clear(), in.hidden = {"d@example.net"}; }, ""},
      {"bad recipient",
       [](auto& in) {
         // A quote inside the address is escaped in the error text, which keeps the quoted address
         // readable as one unit.
         in.recipients = {"carol@example.net", "x\"y"};
       },
       "protect: \"x\\\"y\" is not an e-mail address"},
      {"21 visible", [&](auto& in) { in.recipients = many; },
       "protect: a secure message can have at most 20 recipients"},
      {"21 together",
       [&](auto& in) {
         in.recipients.assign(many.begin(), many.begin() + 11);
         in.hidden.assign(many.begin() + 10, many.end());  // one overlap: 11 + 10 = 21
       },
       "protect: a secure message can have at most 20 recipients"},
      {"20 together",
       [&](auto& in) {
         // Visible are r0 to r10, hidden r10 to r19. The shared r10 counts once, so 11 + 9 = 20,
         // exactly the limit.
         in.recipients.assign(many.begin(), many.begin() + 11);
         in.hidden.assign(many.begin() + 10, many.end() - 1);
       },
       ""},
      {"no gateway", [](auto& in) { in.gateways.clear(); },
       "protect: no gateway can open secure messages right now"},
      {"1 hour", [](auto& in) { in.lifetime = kNanosPerHour; }, ""},
      {"90 days", [](auto& in) { in.lifetime = 90 * kNanosPerDay; }, ""},
      {"59 minutes", [](auto& in) { in.lifetime = kNanosPerHour - 60000000000LL; },
       "protect: that expiry is out of bounds"},
      {"91 days", [](auto& in) { in.lifetime = 91 * kNanosPerDay; },
       "protect: that expiry is out of bounds"},
      {"negative", [](auto& in) { in.lifetime = -kNanosPerDay; },
       "protect: that expiry is out of bounds"},
      {"bad sender", [](auto& in) { in.from = "alice"; },
       "protect: the sender's address is not an e-mail address"},
      {"payload names another sender", [](auto& in) { in.payload->from = "mallory@example.org"; },
       "protect: the message names another sender than the key sending it"},
      {"payload names the sender", [](auto& in) { in.payload->from = "ALICE@example.org"; }, ""},
      {"21 files",
       [](auto& in) {
         in.payload->attachments.assign(21, SecureAttachment{"a", "", ToBytes("x")});
       },
       "protect: a secure message can carry at most 20 files"},
      {"signing key of another public key",
       [](auto& in) { std::fill(in.signing.begin() + 32, in.signing.end(), 7); },
       "protect: incomplete secure message"},
  };
  for (const Case& c : cases) {
    // A fresh input for each case, so no change carries over into the next one.
    SecureBuildInput in = Input(alice, gws);
    c.change(in);
    auto built = BuildSecureMessage(in);
    if (c.want.empty()) {
      // The streamed error() is evaluated only when the assertion fails, so it is not called on a
      // successful result.
      ASSERT_TRUE(built.ok()) << c.name << ": " << built.error().text();
      EXPECT_TRUE(built->message.Verify().ok()) << c.name;
    } else {
      ASSERT_FALSE(built.ok()) << c.name;
      EXPECT_EQ(built.error().text(), c.want) << c.name;
    }
  }
}

// Sizes the body so that the ciphertext is first one byte over the limit and then exactly at it.
TEST(BuildSecureMessage, SizeLimitIsOnTheCiphertext) {
  const Sender alice;
  SecureBuildInput in = Input(alice, {NewGateway("gw.example")});
  in.payload->attachments.clear();
  // Sender and time are set beforehand because the builder would otherwise fill them in, and the
  // JSON would grow beyond the measured overhead.
  in.payload->from = "alice@example.org";
  in.payload->sent = "2023-11-14T22:13:20Z";
  in.payload->body.clear();
  // The length of the JSON with an empty body. Every "x" added later costs exactly one byte, since
  // it needs no escaping.
  const size_t overhead = ToJSON(in.payload->ToJSON()).size();
  // The ciphertext is the JSON plus the 16-byte tag: 14,680,065 bytes is one too many.
  in.payload->body.assign(kSecureMaxCT + 1 - 16 - overhead, 'x');
  auto built = BuildSecureMessage(in);
  ASSERT_FALSE(built.ok());
  // Both figures read 14336 KB because one byte over the limit disappears in the division by 1024.
  EXPECT_EQ(built.error().text(),
            "protect: the message is too large to send as a secure link (14336 KB, at most 14336 "
            "KB)");
  in.payload->body.pop_back();
  auto fits = BuildSecureMessage(in);
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->message.ct.size(), kSecureMaxCT);
}

// Addresses are trimmed and lower-cased before they are compared, blanks are skipped, and the
// first occurrence keeps its place.
TEST(NormalizeRecipients, CanonicalDistinctInOrder) {
  auto r = NormalizeRecipients({" Carol@Example.net", "", "carol@example.net ", "dave@example.net"},
                               false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"carol@example.net", "dave@example.net"}));
  // The second argument says whether an empty result is acceptable: true returns an empty list,
  // false an error.
  EXPECT_TRUE(NormalizeRecipients({}, true).ok());
  EXPECT_EQ(NormalizeRecipients({"  "}, false).error().text(),
            "protect: a secure message needs a recipient");
  EXPECT_EQ(NormalizeRecipients({"bad\n@x"}, true).error().text(),
            "protect: \"bad\\n@x\" is not an e-mail address");
}

TEST(PadGateSecret, AlwaysTheSameLengthUntilTooLarge) {
  // From no recipient up to the 20 a message may have, the length must come out the same.
  for (size_t n : {0, 1, 5, 20}) {
    GateSecret s;
    s.k_server = B(32, 1);
    s.k_rcpt = B(32, 2);
    s.link_check = std::string(64, 'c');
    s.record = std::string(64, 'd');
    for (size_t i = 0; i < n; ++i) s.recipients.push_back("r" + std::to_string(i) + "@ex.org");
    const std::string text = PadGateSecret(s);
    EXPECT_EQ(text.size(), kGateSecretSize) << n;
    // The padding is the last member and only spaces.
    EXPECT_TRUE(std::string_view(text).ends_with("   \"}")) << n;
    // The padded text is still valid JSON, and the padding does not disturb the recipients.
    auto back = GateSecret::FromJSON(*ParseJSON(text));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->recipients, s.recipients);
  }
  // A single text of 7,000 characters already exceeds the 6,144 bytes. The secret is then returned
  // longer and without "pad" instead of being cut short.
  GateSecret big;
  big.recipients.assign(1, std::string(7000, 'a'));
  const std::string text = PadGateSecret(big);
  EXPECT_GT(text.size(), kGateSecretSize);
  EXPECT_EQ(text.find("\"pad\""), std::string::npos);
}

// ---- verification ----

TEST(SecureMessageVerify, FirstFailingCheck) {
  const Sender alice;
  std::vector<Gateway> gws;
  // Nine gateways, of which the message uses two. The other seven supply gates with distinct keys
  // for the case that goes over the limit.
  for (int i = 0; i < 9; ++i) gws.push_back(NewGateway("gw" + std::to_string(i) + ".example"));
  auto built = BuildSecureMessage(Input(alice, {gws[0], gws[1]}));
  ASSERT_TRUE(built.ok());
  const SecureMessage good = built->message;

  // The altered messages are not signed again. A change that passes the form checks therefore ends
  // at the id, as with a lifetime of exactly 1 hour, which shows that the bound itself is allowed.
  // Only a changed signature gets past the id, because the id does not cover it.
  struct Case {
    std::string name;
    std::function<void(SecureMessage&)> change;
    std::string want;
  } cases[] = {
      {"version 2", [](auto& m) { m.v = 2; }, "protect: secure message version 2 is not supported"},
      {"version 0 before key lengths", [](auto& m) { m.v = 0, m.sender_pub.clear(); },
       "protect: secure message version 0 is not supported"},
      {"short sender key", [](auto& m) { m.sender_pub.pop_back(); },
       "protect: bad key length in secure message"},
      {"long reply key", [](auto& m) { m.reply_pub.push_back(0); },
       "protect: bad key length in secure message"},
      {"upper-case sender", [](auto& m) { m.sender = Upper(m.sender); },
       "protect: sender address is not the hash of its key"},
      {"from not canonical", [](auto& m) { m.from_email = "Alice@example.org"; },
       "protect: invalid sender address in secure message"},
      {"from not valid", [](auto& m) { m.from_email = "alice"; },
       "protect: invalid sender address in secure message"},
      {"zero time", [](auto& m) { m.ts_nano = 0; },
       "protect: secure message expires before it was sent"},
      {"expires at sending", [](auto& m) { m.expires_nano = m.ts_nano; },
       "protect: secure message expires before it was sent"},
      {"1 hour less 1 ns", [](auto& m) { m.expires_nano = m.ts_nano + kNanosPerHour - 1; },
       "protect: secure message lifetime out of bounds"},
      {"90 days and 1 ns", [](auto& m) { m.expires_nano = m.ts_nano + 90 * kNanosPerDay + 1; },
       "protect: secure message lifetime out of bounds"},
      {"1 hour exactly", [](auto& m) { m.expires_nano = m.ts_nano + kNanosPerHour; },
       "protect: secure message id does not match its contents"},
      {"no gate", [](auto& m) { m.gates.clear(); },
       "protect: secure message has no gate, or too many"},
      {"9 gates",
       [&](auto& m) {
         // Two gates plus seven make nine, one above the limit of eight. Their keys are distinct
         // and their boxes well formed, so the count is the only fault.
         for (int i = 2; i < 9; ++i)
           m.gates.push_back({gws[i].vk.gateway_pub, gws[i].vk.viewer_pub, B(10, 1)});
       },
       "protect: secure message has no gate, or too many"},
      {"gate viewer key short", [](auto& m) { m.gates[1].viewer_pub.pop_back(); },
       "protect: malformed gate in secure message"},
      {"empty box", [](auto& m) { m.gates[0].box.clear(); },
       "protect: malformed gate in secure message"},
      {"box of 16385", [](auto& m) { m.gates[0].box.assign(16385, 1); },
       "protect: malformed gate in secure message"},
      {"repeated gateway", [](auto& m) { m.gates[1].gateway_pub = m.gates[0].gateway_pub; },
       "protect: secure message is sealed twice for one gateway"},
      {"iv 11", [](auto& m) { m.iv.pop_back(); }, "protect: secure message content out of bounds"},
      {"ct 15", [](auto& m) { m.ct.resize(15); }, "protect: secure message content out of bounds"},
      {"ct too long", [](auto& m) { m.ct.resize(kSecureMaxCT + 1); },
       "protect: secure message content out of bounds"},
      {"wrap link 59", [](auto& m) { m.wrap_link.pop_back(); },
       "protect: malformed key wraps in secure message"},
      {"wrap sender 93", [](auto& m) { m.wrap_sender.push_back(0); },
       "protect: malformed key wraps in secure message"},
      {"upper-case commitment", [](auto& m) { m.key_commit = Upper(m.key_commit); },
       "protect: malformed key commitment in secure message"},
      {"ct byte", [](auto& m) { m.ct[3] ^= 1; },
       "protect: secure message id does not match its contents"},
      {"wrap byte", [](auto& m) { m.wrap_sender[50] ^= 1; },
       "protect: secure message id does not match its contents"},
      {"gate byte", [](auto& m) { m.gates[1].box[0] ^= 1; },
       "protect: secure message id does not match its contents"},
      {"pass flag", [](auto& m) { m.pass = !m.pass; },
       "protect: secure message id does not match its contents"},
      {"signature", [](auto& m) { m.signature[0] ^= 1; },
       "protect: secure message signature verification failed"},
      {"no signature", [](auto& m) { m.signature.clear(); },
       "protect: secure message signature verification failed"},
  };
  for (const Case& c : cases) {
    SecureMessage m = good;
    c.change(m);
    Status s = m.Verify();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.want) << c.name;
  }
  // An absent message gives the same text whether it arrives as a null pointer or as a JSON null.
  EXPECT_EQ(VerifySecureMessage(nullptr).error().text(), "protect: nil secure message");
  EXPECT_EQ(SecureMessage::FromJSON(json::value(nullptr)).error().text(),
            "protect: nil secure message");
}

// The changes are made after signing, so a case with an empty expected text shows what the
// signature tolerates. Malformed keys, times and domains must be reported before the signature is
// looked at.
TEST(ViewerKeyVerify, Table) {
  const Gateway g = NewGateway("gw.example");
  struct Case {
    std::string name;
    std::function<void(ViewerKey&)> change;
    std::string want;
  } cases[] = {
      {"good", [](auto&) {}, ""},
      {"domain case and spaces are not signed", [](auto& k) { k.domain = " GW.example "; }, ""},
      {"short gateway key", [](auto& k) { k.gateway_pub.pop_back(); },
       "protect: malformed viewer key"},
      {"short viewer key", [](auto& k) { k.viewer_pub.pop_back(); },
       "protect: malformed viewer key"},
      {"zero time", [](auto& k) { k.ts_nano = 0; }, "protect: malformed viewer key"},
      {"domain of 254", [](auto& k) { k.domain.assign(254, 'a'); },
       "protect: malformed viewer key"},
      {"other viewer key", [](auto& k) { k.viewer_pub[0] ^= 1; },
       "protect: viewer key signature verification failed"},
      {"other domain", [](auto& k) { k.domain = "gw2.example"; },
       "protect: viewer key signature verification failed"},
  };
  for (const Case& c : cases) {
    ViewerKey k = g.vk;
    c.change(k);
    Status s = k.Verify();
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.want) << c.name;
  }
  auto back = ViewerKey::FromJSON(*ParseJSON(ToJSON(g.vk.ToJSON())));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Verify().ok());
}

// ---- links and sealed blocks ----

TEST(SecureLink, FormAndHost) {
  // The bytes fb ff 00 split into the 6-bit values 62, 63, 60 and 0, in the URL-safe alphabet
  // "-_8A". This key therefore shows both characters that differ from ordinary Base64.
  const Bytes key = *HexDecode("fbff" + std::string(60, '0'));
  const std::string link = SecureLink("https://view.example/base/", std::string(64, 'A'), key);
  EXPECT_EQ(link, "https://view.example/base/m/" + std::string(64, 'a') + "#-_8" +
                      std::string(40, 'A'));
  // 32 bytes need 43 Base64 characters once the single "=" of padding is left out.
  EXPECT_EQ(link.substr(link.find('#') + 1).size(), 43u);
  EXPECT_EQ(LinkHost(link), "view.example");
  // Userinfo, brackets and port all have to go, while the colons inside the address stay.
  EXPECT_EQ(LinkHost("https://user@[::1]:8732/view"), "::1");
  EXPECT_EQ(LinkHost("https://127.0.0.1:8732/view"), "127.0.0.1");
  // The fallback is configured, so the test does not name it. It only asks for a non-empty host,
  // and for the same one when the scheme is there but the host is missing.
  EXPECT_FALSE(LinkHost("not a url").empty());
  EXPECT_EQ(LinkHost("not a url"), LinkHost("also://"));
}

// ---- the notice ----

TEST(SecureNotice, ExactText) {
  // The host named in the notice is expected to be the one in this link.
  const std::string link = "https://view.example/m/" + std::string(64, 'a') + "#k";
  const int64_t expires = kTs + 30 * kNanosPerDay;  // 14 December 2023
  // With an empty name the address takes its place in both the English and the Dutch part, and
  // without a passphrase no password sentence appears.
  EXPECT_EQ(SecureNotice("", "alice@example.org", link, expires, false),
            "alice@example.org sent you a confidential message with Corvane.\n"
            "\n"
            "Open it here:\n" +
                link +
                "\n"
                "\n"
                "You confirm your e-mail address with a one-time code. You do not need an account "
                "or any software.\n"
                "The link opens view.example. The message can be opened until 14 December 2023.\n"
                "\n"
                "\xE2\x80\x94\n"
                "\n"
                "alice@example.org heeft u een vertrouwelijk bericht gestuurd via Corvane. Open "
                "het via de link hierboven.\n"
                "U bevestigt uw e-mailadres met een eenmalige code. Een account of software is "
                "niet nodig.\n"
                "De link opent view.example. Het bericht is te openen tot 14 december 2023.\n");
  // 80 days after 14 November 2023 is 2 February 2024, so the date crosses a year and the month
  // name differs between the two languages.
  const std::string with = SecureNotice("Alice Ames", "alice@example.org", link,
                                        kTs + 80 * kNanosPerDay, true);
  EXPECT_TRUE(with.starts_with("Alice Ames (alice@example.org) sent you"));
  // The line breaks and the start of the next sentence are part of the search text, which fixes
  // where the password sentence stands.
  EXPECT_NE(with.find("\nYou also need the password Alice Ames gives you separately.\nThe link"),
            std::string::npos);
  EXPECT_NE(with.find("\nU hebt ook het wachtwoord nodig dat Alice Ames u apart geeft.\nDe link"),
            std::string::npos);
  EXPECT_NE(with.find("\nAlice Ames heeft u"), std::string::npos);
  EXPECT_NE(with.find("until 2 February 2024."), std::string::npos);
  EXPECT_NE(with.find("tot 2 februari 2024."), std::string::npos);
}

}  // namespace
}  // namespace corvane::protect
