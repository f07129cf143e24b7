/*
 * Checks the exact bytes of the footer and the armoured block, the body hash computed during
 * sealing, and the refusals of the protect path. The text functions run on literals alone, while
 * sealing uses a fresh key pair and is proved by opening the envelope again. The offline cases go
 * through an app whose node cannot be reached, so each expected error shows how far a call got:
 * identity, text protected already, recipient address, familiar store, then network. Those cases
 * share the fixture's app_ and familiar_, and SetUpIdentity has to run before anything but kLocked
 * can come back.
 */
#include "app/outgoing/protect_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/core/identity.h"
#include "app/core/identity_lookup.h"
#include "app/core/vault.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "protect/attestation.h"
#include "protect/extract.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

// Has the length and alphabet ExtractSignature demands and is lower-case already, so it comes back
// unchanged.
const std::string kID(64, 'a');
// Nothing listens here: look-ups and publication fail at once.

TEST(SignatureFooterTest, TrailingBreaksGoAndTheFooterFollows) {
  const std::string want = "Hello\n\n--\ncorvane-signature:v1:" + kID + "\n";
  EXPECT_EQ(AppendSignatureFooter("Hello\n\n\n", kID), want);
  // Trimming works backwards over any mix of the four characters and stops at the "o", so the
  // space and tab on the text's own line go too.
  EXPECT_EQ(AppendSignatureFooter("Hello \t\r\n \r\n", kID), want);
  EXPECT_EQ(AppendSignatureFooter("Hello", kID), want);
  // Leading and inner white space stays.
  EXPECT_EQ(AppendSignatureFooter("  a\n\nb", kID),
            "  a\n\nb\n\n--\ncorvane-signature:v1:" + kID + "\n");
}

TEST(SignatureFooterTest, ArmouredBlockByteForByte) {
  // At 14 characters the envelope is far below the line width and stays on one line.
  EXPECT_EQ(ArmoredBlock("kelenc:v1:QUJD"),
            "-----BEGIN CORVANE MESSAGE-----\n"
            "kelenc:v1:QUJD\n"
            "-----END CORVANE MESSAGE-----\n"
            "\n"
            "This message is protected with Corvane and can only be read by its\n"
            "intended recipient.\n");
  std::string crlf;
  // With an end other than LF the notice is split at its own LFs and each piece gets `eol`, so no
  // bare LF may be left inside the block.
  AppendArmoredBlock(crlf, "kelenc:v1:QUJD", "\r\n");
  EXPECT_EQ(crlf,
            "-----BEGIN CORVANE MESSAGE-----\r\nkelenc:v1:QUJD\r\n-----END CORVANE MESSAGE-----\r\n"
            "\r\nThis message is protected with Corvane and can only be read by its\r\n"
            "intended recipient.\r\n");
  // In the protected text the notice's last LF gives way to the footer's two.
  EXPECT_EQ(AppendSignatureFooter(ArmoredBlock("kelenc:v1:QUJD"), kID),
            "-----BEGIN CORVANE MESSAGE-----\nkelenc:v1:QUJD\n-----END CORVANE MESSAGE-----\n\n"
            "This message is protected with Corvane and can only be read by its\n"
            "intended recipient.\n\n--\ncorvane-signature:v1:" +
                kID + "\n");
}

// A longer envelope is written in lines of 76 characters, each ended like the block's lines,
// whatever lines it came in.
TEST(SignatureFooterTest, ArmouredEnvelopeInLinesOf76) {
  std::string envelope = "kelenc:v1:";
  // The prefix has 10 characters and each round adds 4, so the loop stops at 202: two full lines
  // of 76 and a last one of 50.
  for (int i = 0; envelope.size() < 200; ++i) envelope += "QUJD";
  const std::string l1 = envelope.substr(0, 76), l2 = envelope.substr(76, 76),
                    l3 = envelope.substr(152);
  // Spelled out instead of using kArmorNotice, so a change to that constant fails here.
  const std::string notice =
      "This message is protected with Corvane and can only be read by its\nintended recipient.\n";
  EXPECT_EQ(ArmoredBlock(envelope), "-----BEGIN CORVANE MESSAGE-----\n" + l1 + "\n" + l2 + "\n" +
                                        l3 + "\n-----END CORVANE MESSAGE-----\n\n" + notice);
  // The CR LF and the space after it are dropped before the lines are broken anew; if they counted
  // towards the width, every later break would shift.
  EXPECT_EQ(ArmoredBlock(l1 + "\r\n " + l2 + l3), ArmoredBlock(envelope));
  std::string crlf;
  AppendArmoredBlock(crlf, envelope, "\r\n");
  EXPECT_TRUE(crlf.starts_with("-----BEGIN CORVANE MESSAGE-----\r\n" + l1 + "\r\n" + l2 +
                               "\r\n" + l3 + "\r\n-----END CORVANE MESSAGE-----\r\n"))
      << crlf;
}

// The body hash worked out while sealing is HashBody of the block appended, byte for byte the
// block AppendArmoredBlock writes around that envelope; small bodies are hashed after sealing,
// large ones alongside on a second thread.
TEST(SignatureFooterTest, SealedArmorHashIsHashBodyOfTheBlock) {
  crypto::SHA512Hasher hasher;
  const Bytes scalar = crypto::RandomOrDie(32);
  // The reader's key belongs to `scalar`, which is what lets OpenBody below recover the body.
  const std::vector<mail::Reader> readers =
      SealReaders({{std::string(64, 'a'), *crypto::X25519PublicFromScalar(scalar)}});
  // 262143 is one byte below kHashAlongsideFrom and 262144 is the first size given to the second
  // thread, so both paths are compared right at their border.
  for (size_t n : {size_t{0}, size_t{1}, size_t{57}, size_t{262143}, size_t{262144},
                   size_t{3 << 20}}) {
    std::string body(n, 'x');
    // 7 and 8 share no factor, so eight steps visit all eight characters: indexes 0, 7, 6, 5 and
    // so on. The body is thus full of breaks, blanks and ">" that must survive sealing.
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>("ab \r\n>-\t"[i * 7 % 8]);
    for (std::string eol : {"\n", "\r\n"}) {
      SCOPED_TRACE(std::to_string(n) + (eol.size() == 2 ? " CR LF" : " LF"));
      // Text already in `out` must stay in front and out of the hash; the block then starts at
      // offset 8 with LF ends, 10 with CR LF.
      std::string out = "header" + eol + eol;
      auto hash = AppendSealedArmor(hasher, out, AsBytes(body), readers, eol, 100);
      ASSERT_TRUE(hash.ok()) << hash.error().text();
      const std::string block = out.substr(6 + 2 * eol.size());
      EXPECT_EQ(*hash, protect::HashBody(hasher, block));
      // The spare room has to remain after the tail is written, which is why AppendSealedArmor
      // adds the tail's size to its request before sealing.
      EXPECT_GE(out.capacity(), out.size() + 100);
      auto envelope = protect::ExtractEncrypted(block);
      ASSERT_TRUE(envelope.has_value());
      std::string again;
      AppendArmoredBlock(again, *envelope, eol);
      // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes.
      EXPECT_TRUE(again == block);
      auto opened = mail::OpenBody(*envelope, std::string(64, 'a'), scalar,
                                   *crypto::X25519PublicFromScalar(scalar));
      ASSERT_TRUE(opened.ok());
      EXPECT_TRUE(AsString(*opened) == body);
    }
  }
  std::string kept = "kept";
  // Without readers sealing fails after the head line was appended; `out` is cut back to its
  // starting size.
  EXPECT_FALSE(AppendSealedArmor(hasher, kept, AsBytes("x"), {}).ok());
  EXPECT_EQ(kept, "kept");
}

TEST(SignatureFooterTest, HashOfTheSignedTextIgnoresTheFooter) {
  crypto::SHA512Hasher h;
  const std::string body = "Dear Bob,\n\nthe invoice is attached.\n\nAlice\n";
  // Protect has to hash before the footer exists, because the footer's ID is derived from a record
  // that contains this hash. A checker hashing the signed text must still reach the same value.
  EXPECT_EQ(protect::HashBody(h, AppendSignatureFooter(body, kID)), protect::HashBody(h, body));
}

TEST(ExtractSignatureTest, Cases) {
  const std::string hex63(63, 'b');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"no footer here", std::nullopt},
      {"x\n--\ncorvane-signature:v1:" + kID + "\n", kID},
      {"corvane-signature:v1:" + kID, kID},                   // at the very end
      {"corvane-signature:v1:" + kID + "\tmore", kID},        // ends at a tab
      {"corvane-signature:v1:" + kID + "\r\n", kID},          // and at CR
      {"corvane-signature:v1:" + upper + "\n", ASCIILower(upper)},
      {"corvane-signature:v1:" + kID + "a\n", std::nullopt},  // 65 characters
      {"corvane-signature:v1:" + std::string(63, 'a') + "g\n", std::nullopt},
      {"corvane-signature:v1:\n" + kID, std::nullopt},
      // Only the first occurrence is examined.
      {"corvane-signature:v1:" + hex63 + "\ncorvane-signature:v1:" + kID + "\n", std::nullopt},
  };
  // The ID runs to the first white space and is never shortened to fit: 65 characters fail, and a
  // line end right after the prefix leaves an empty ID.
  for (const auto& c : cases) EXPECT_EQ(ExtractSignature(c.text), c.want) << c.text;
}

// An App with an identity but no node: every network step fails at once.
class ProtectOfflineTest : public test::OfflineAppTest {};

TEST_F(ProtectOfflineTest, LockedAndBadRecipient) {
  // The address is valid, so only the missing identity can refuse the call.
  auto r = Protect(*app_, "bob@example.org", "s", "b", false, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kLocked);

  SetUpIdentity();
  for (const char* to : {"", "bob", "not an address"}) {
    r = Protect(*app_, to, "s", "b", false, false);
    ASSERT_FALSE(r.ok()) << to;
    EXPECT_EQ(r.error().text(), kBadRecipient);
  }
}

// Text protected already is not signed or sealed again; a footer quoted in a reply is not that.
TEST_F(ProtectOfflineTest, AlreadyProtectedTextIsRefused) {
  SetUpIdentity();
  const std::string footer = AppendSignatureFooter("Hello", std::string(64, 'a'));
  const struct {
    std::string text, why;
  } cases[] = {
      {footer, kAlreadySigned},
      {footer + "\n\n  \n", kAlreadySigned},
      {"\n" + ArmoredBlock("kelenc:v1:e30="), kAlreadySealed},
      {"Thanks!\n\n> Hello\n>\n> --\n> corvane-signature:v1:" + std::string(64, 'a') + "\n", ""},
      {"corvane-signature:v1:" + std::string(64, 'a') + " and more", ""},
      {"Hello\n--\ncorvane-signature:v1:" + std::string(63, 'a'), ""},
  };
  // The footer line is 85 characters, a prefix of 21 and an ID of 64, and must end the trimmed
  // text and start a line. The quoted one follows "> ", " and more" pushes the prefix out of the
  // last 85 characters, and a 63-character ID leaves only 84.
  for (const auto& c : cases) EXPECT_EQ(AlreadyProtected(c.text), c.why) << c.text;
  auto r = Protect(*app_, "bob@example.org", "s", footer, false, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kAlreadySigned);
}

TEST_F(ProtectOfflineTest, FailuresStillCountTheRecipient) {
  SetUpIdentity();
  // Encrypting for someone the node cannot be asked about.
  auto r = Protect(*app_, "  Bob@Example.ORG ", "s", "b", true, false);
  ASSERT_FALSE(r.ok());
  // A failed look-up gives the same sentence as an unknown recipient, and the address appears in
  // its normalized form.
  EXPECT_EQ(r.error().text(),
            "bob@example.org does not use Corvane yet, so this cannot be encrypted");
  // Signing needs the node to take the attestation: its error is the answer.
  r = Protect(*app_, "bob@example.org", "s", "b", false, false);
  ASSERT_FALSE(r.ok());
  // A transport error ends PublishAttestation at once; the v2 form is tried only after the node
  // has answered with a refusal.
  EXPECT_EQ(r.error().text(), unreachable());
  ASSERT_EQ(familiar_->All().size(), 1u);
  EXPECT_EQ(familiar_->All()[0].domain, "example.org");
  // Protect records the recipient before it touches the network, so both failed calls add their
  // weight to the one entry.
  EXPECT_EQ(familiar_->All()[0].count, 2 * kOutgoingWeight);
}

TEST_F(ProtectOfflineTest, RecipientCountLimits) {
  SetUpIdentity();
  auto cur = app_->identity().current();
  ASSERT_TRUE(cur.ok());
  // Both limits are checked before anything is posted; otherwise the unreachable node's error
  // would come back instead.
  auto r = PublishAttestation(*app_, *cur->keys, cur->email, {}, "s", "h", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kNoRecipients);
  std::vector<std::string> many;
  // r0 to r200 makes 201 addresses, one above the limit.
  for (int i = 0; i < 201; ++i) many.push_back("r" + std::to_string(i) + "@example.org");
  r = PublishAttestation(*app_, *cur->keys, cur->email, many, "s", "h", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kTooManyRecipients);
}

TEST_F(ProtectOfflineTest, RouteDecodesMembersWithoutRegardToCase) {
  SetUpIdentity();
  json::object req{{"TO", "not an address"}, {"Subject", "s"}, {"BODY", "b"},
                   {"Encrypt", false}, {"confirmed", false}};
  auto r = HandleProtect(*app_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kBadRecipient);
  // A string is not accepted as a boolean. Decoding fails before Protect runs, so the bad address
  // is no longer what gets reported, and the error names the member as the handler spells it,
  // "encrypt".
  req["Encrypt"] = "yes";
  r = HandleProtect(*app_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("encrypt"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace corvane::app
