#include "app/incoming/check.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "anchor/validators.h"
#include "anchor/wire.h"
#include "app/core/check_stores.h"
#include "app/core/identity.h"
#include "app/core/identity_lookup.h"
#include "app/core/vault.h"
#include "app/outgoing/protect_text.h"
#include "mail/envelope.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

constexpr char kPass[] = "passphrase one";

// Runs `f` with TZ set to `zone`, then restores the zone.
template <typename F>
void InZone(const char* zone, F f) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  tzset();
  f();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(AnchorTimeTest, LocalZoneWithItsAbbreviation) {
  // 2026-03-05T13:07:09Z.
  const TimePoint t = *ParseRFC3339("2026-03-05T13:07:09.5Z");
  InZone("CET-1CEST,M3.5.0,M10.5.0/3",
         [&] { EXPECT_EQ(FormatAnchorTime(t), "5 Mar 2026, 14:07:09 CET"); });
  InZone("UTC0", [&] { EXPECT_EQ(FormatAnchorTime(t), "5 Mar 2026, 13:07:09 UTC"); });
  // Summer time, and the written offset of the point does not matter.
  const TimePoint summer = *ParseRFC3339("2026-07-14T23:30:00+02:00");
  InZone("CET-1CEST,M3.5.0,M10.5.0/3",
         [&] { EXPECT_EQ(FormatAnchorTime(summer), "14 Jul 2026, 23:30:00 CEST"); });
}

TEST(AnchorTimeTest, Sentence) {
  const TimePoint t = *ParseRFC3339("2026-12-01T08:00:00Z");
  InZone("UTC0", [&] {
    EXPECT_EQ(AnchoredSentence({t, 3}, 4, *ParseRFC3339("2026-12-01T09:00:00Z")),
              "Signed no later than 1 Dec 2026, 08:00:00 UTC \xE2\x80\x94 fixed by the Kelvora "
              "network and confirmed by 3 of 4 validators, independently of the sender's "
              "clock.");
    // A settled-by estimate after the check itself is shown as the moment of the check.
    EXPECT_EQ(AnchoredSentence({t, 3}, 4, *ParseRFC3339("2026-12-01T07:57:00.25Z"))
                  .substr(0, 45),
              "Signed no later than 1 Dec 2026, 07:57:00 UTC");
  });
}

TEST(CheckAnchorTest, EmptyAnchorIsRefused) {
  anchor::Anchor a;
  a.kind = std::string(kAttestationKind);
  a.record_id = std::string(64, 'a');
  auto r = CheckAnchor(a, a.record_id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "an incomplete anchor");
}

// The anchor built outside this code (src/anchor/testdata): settled time and signer count for
// its own validators; refused, and so shown without an anchor, when its votes fall short or its
// master hash is forged, and under the built-in validators, none of whom signed it.
TEST(CheckAnchorTest, ExternalAnchorThroughTheCheck) {
  std::ifstream in(CORVANE_SOURCE_DIR "/src/anchor/testdata/external_anchor.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto fixture = ParseJSON(ss.str());
  ASSERT_TRUE(fixture.ok());
  const json::object& f = fixture->as_object();
  std::vector<std::string> validators;
  for (const auto& v : f.at("validators").as_array()) validators.emplace_back(v.as_string());
  auto a = anchor::AnchorFromJSON(f.at("anchor"));
  ASSERT_TRUE(a.ok()) << a.error().text();
  const std::string id = a->record_id;

  auto settled = CheckAnchor(*a, id, validators);
  ASSERT_TRUE(settled.ok()) << settled.error().text();
  EXPECT_EQ(settled->signers, 3);
  EXPECT_EQ(FormatRFC3339(settled->by), f.at("settled_by").as_string());
  InZone("UTC0", [&] {
    EXPECT_EQ(AnchoredSentence(*settled, validators.size(), settled->by),
              "Signed no later than 5 Mar 2026, 14:20:00 UTC \xE2\x80\x94 fixed by the Kelvora "
              "network and confirmed by 3 of 4 validators, independently of the sender's clock.");
  });

  auto builtin = CheckAnchor(*a, id);
  ASSERT_FALSE(builtin.ok());
  EXPECT_EQ(builtin.error().text(), "0 of the validators signed this master hash, 3 are needed");

  anchor::Anchor under = *a;
  under.anchor->commit.pop_back();  // validator 3's vote
  auto short_of_votes = CheckAnchor(under, id, validators);
  ASSERT_FALSE(short_of_votes.ok());
  EXPECT_EQ(short_of_votes.error().text(),
            "2 of the validators signed this master hash, 3 are needed");

  anchor::Anchor forged = *a;
  forged.anchor->master_hash->period_end = *ParseRFC3339("2026-03-06T15:10:00+01:00");
  auto later = CheckAnchor(forged, id, validators);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().text(), "the master hash is not the hash of the consensus hashes it lists");
}

// An App with an identity but no reachable node.
class CheckOfflineTest : public test::OfflineAppTest {
 protected:
  // `text` sealed for `keys` alone, in its armoured block.
  static std::string SealedFor(const Keys& keys, const std::string& text) {
    auto env = mail::SealBody(AsBytes(text), SealReaders({{keys.address, keys.enc_pub}}));
    EXPECT_TRUE(env.ok());
    return ArmoredBlock(*env);
  }
};

// A signature the network could not be asked about is said so: not "not protected", no habit
// warning, and nothing counted, so that the check that follows later counts it once.
TEST_F(CheckOfflineTest, SignedMessageWithoutNodeCouldNotBeChecked) {
  auto signers = std::make_shared<Signers>();
  app_->stores().SetSigners(signers);
  for (int i = 0; i < kHabitAfter; ++i) signers->RecordVerified("bob@example.com", 10 + i);
  const std::string body = AppendSignatureFooter("Pay the invoice.", std::string(64, 'c'));
  CheckResult r = Check(*app_, " Bob@Example.COM ", "Invoice", body, {}, {}, "<m1@example.com>");
  EXPECT_EQ(r.verdict.outcome, protect::Outcome::kCouldNotCheck);
  EXPECT_EQ(r.verdict.risk, protect::Risk::kCaution);
  EXPECT_EQ(r.verdict.headline, kCouldNotCheckHeadline);
  ASSERT_EQ(r.verdict.signals.size(), 1u);
  EXPECT_EQ(r.verdict.signals[0].name, "network");
  EXPECT_TRUE(r.decrypted.empty());
  EXPECT_TRUE(familiar_->All().empty());
  EXPECT_EQ(signers->All()[0].record.streak, kHabitAfter);
  // Not remembered either: checked again, it is no repeat.
  r = Check(*app_, "bob@example.com", "Invoice", body, {}, {}, "<m1@example.com>");
  EXPECT_FALSE(r.first_seen);
  // An unsigned message is no such case: it is judged as it is.
  r = Check(*app_, "bob@example.com", "Invoice", "Pay the invoice.", {}, {});
  EXPECT_EQ(r.verdict.outcome, protect::Outcome::kUnprotected);
}

// The From field as mail programs show it: the address is the sender, and its display name or
// angle brackets never make it look like another domain.
TEST_F(CheckOfflineTest, FromIsReadAsAnAddressList) {
  for (const char* from : {"Ann Example <Ann@Example.org>", "\"Example, Ann\" <ann@example.org>",
                           "ann@example.org (Ann)", "Ann <ann@example.org>, Bob <bob@example.net>"}) {
    CheckResult r = Check(*app_, from, "", "Hello", {"example.org"}, {});
    EXPECT_EQ(r.verdict.outcome, protect::Outcome::kUnprotected)
        << from << ": " << r.verdict.headline;
  }
  ASSERT_EQ(familiar_->All().size(), 1u);
  EXPECT_EQ(familiar_->All()[0].domain, "example.org");
}

// The same message checked again (a second delivery, or pasted twice) is counted once and says
// when it was first seen; a different message from the same sender is counted.
TEST_F(CheckOfflineTest, ASecondDeliveryIsCountedOnceAndSaysWhen) {
  auto r = HandleCheck(*app_, json::object{{"body", "MIME-Version: 1.0\r\nFrom: Bob <bob@example.org>"
                                                    "\r\nSubject: Hi\r\nMessage-ID: <a1@example.org>"
                                                    "\r\n\r\nHello\r\n"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->as_object().contains("first_seen"));
  CheckResult again = Check(*app_, "bob@example.org", "Hi", "Hello", {}, {}, "a1@example.org");
  ASSERT_TRUE(again.first_seen);
  ASSERT_FALSE(again.verdict.signals.empty());
  const protect::Signal& seen = again.verdict.signals.back();
  EXPECT_EQ(seen.name, "seen");
  EXPECT_EQ(seen.status, "info");
  EXPECT_EQ(seen.detail, SeenSentence(*again.first_seen));
  (void)Check(*app_, "bob@example.org", "Hi", "Hello", {}, {}, "<a2@example.org>");
  ASSERT_EQ(familiar_->All().size(), 1u);
  EXPECT_EQ(familiar_->All()[0].count, 2 * kIncomingWeight);
}

TEST_F(CheckOfflineTest, KnownListAndFamiliarDomains) {
  // Familiar domains are used when the caller names none ...
  for (int i = 0; i < 3; ++i) familiar_->Record("x@paypal.com", true);
  CheckResult r = Check(*app_, "service@paypa1.com", "", "Log in now", {}, {});
  EXPECT_EQ(r.verdict.outcome, protect::Outcome::kSuspicious);
  EXPECT_EQ(r.verdict.risk, protect::Risk::kDanger);
  // ... a danger verdict records nothing ...
  for (const auto& s : familiar_->All()) EXPECT_NE(s.domain, "paypa1.com");
  // ... and a list from the caller replaces them.
  r = Check(*app_, "service@paypa1.com", "", "Log in now", {"example.net"}, {});
  EXPECT_EQ(r.verdict.outcome, protect::Outcome::kUnprotected);
  bool seen = false;
  for (const auto& s : familiar_->All()) seen = seen || s.domain == "paypa1.com";
  EXPECT_TRUE(seen);
}

TEST_F(CheckOfflineTest, DecryptsWithCurrentThenPastKeys) {
  SetUpIdentity();
  auto first = app_->identity().current();
  ASSERT_TRUE(first.ok());
  const std::shared_ptr<const Keys> old_keys = first->keys;
  const std::string old_block = SealedFor(*old_keys, "for the old key");

  CheckResult r = Check(*app_, "bob@example.org", "", old_block, {}, {});
  EXPECT_EQ(r.decrypted, "for the old key");
  EXPECT_TRUE(r.verdict.encrypted);
  // Unsigned and sealed: the privacy signal of unsigned mail only.
  ASSERT_EQ(r.verdict.signals.size(), 1u);
  EXPECT_EQ(r.verdict.signals[0].status, "info");

  auto replaced = app_->ReplaceKey(kPass);  // publishing fails; the key is replaced all the same
  ASSERT_TRUE(replaced.ok()) << replaced.error().text();
  auto now = app_->identity().current();
  ASSERT_TRUE(now.ok());
  ASSERT_NE(now->keys->address, old_keys->address);
  r = Check(*app_, "bob@example.org", "", old_block, {}, {});
  EXPECT_EQ(r.decrypted, "for the old key");
  r = Check(*app_, "bob@example.org", "", SealedFor(*now->keys, "new"), {}, {});
  EXPECT_EQ(r.decrypted, "new");

  // Locked: nothing is opened.
  app_->Lock();
  r = Check(*app_, "bob@example.org", "", old_block, {}, {});
  EXPECT_TRUE(r.decrypted.empty());
  EXPECT_TRUE(r.verdict.encrypted);
}

// Checks change the familiar domains and the signing senders in memory at once; the files
// follow in one write for the whole burst, not one (and one fsync) per check.
TEST_F(CheckOfflineTest, ManyChecksAreFewWrites) {
  auto familiar = std::make_shared<Familiar>(home_->path() + "/familiar.json");
  auto signers = std::make_shared<Signers>(home_->path() + "/signers.json");
  familiar->file().SetDelayForTest(std::chrono::hours(1));
  signers->file().SetDelayForTest(std::chrono::hours(1));
  app_->stores().SetFamiliar(familiar);
  app_->stores().SetSigners(signers);
  for (int i = 0; i < kHabitAfter; ++i) signers->RecordVerified("bob@example.org", 10 + i);
  for (int i = 0; i < 150; ++i) {
    CheckResult r = Check(*app_, "bob@example.org", "", "Hello " + std::to_string(i), {}, {});
    ASSERT_EQ(r.verdict.outcome, protect::Outcome::kUnprotected);
    // The first unsigned one after a habit is warned of, and resets the streak at once.
    ASSERT_EQ(r.verdict.signals.size(), i == 0 ? 1u : 0u) << i;
  }
  EXPECT_EQ(familiar->All(), (std::vector<Sighting>{{"example.org", 150, true}}));
  EXPECT_EQ(signers->All()[0].record.streak, 0);
  EXPECT_EQ(familiar->file().Writes(), 0u);
  EXPECT_EQ(signers->file().Writes(), 0u);
  FlushKeptFiles();
  EXPECT_EQ(familiar->file().Writes(), 1u);
  EXPECT_EQ(signers->file().Writes(), 1u);
  EXPECT_EQ(Familiar(familiar->path()).All(), familiar->All());
  EXPECT_EQ(Signers(signers->file().path()).All()[0].record.streak, 0);
}

TEST_F(CheckOfflineTest, RouteAnswersVerdictAndDecrypted) {
  json::object req{
      {"FROM", "bob@example.org"}, {"subject", "Hi"}, {"Body", "Hello"}, {"known", json::array{}}};
  auto r = HandleCheck(*app_, req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string s = ToJSON(*r);
  EXPECT_EQ(
      s.rfind(R"({"verdict":{"outcome":"unprotected","risk":"neutral","headline":"Not protected",)",
              0),
      0u)
      << s;
  EXPECT_NE(s.find(R"("signals":[])"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("decrypted":"")"), std::string::npos) << s;

  req["known"] = "example.org";
  auto not_list = HandleCheck(*app_, req);
  ASSERT_FALSE(not_list.ok());
  EXPECT_EQ(not_list.error().text(), "known must be a list of texts");
  req["known"] = json::array{1};
  auto not_text = HandleCheck(*app_, req);
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().text(), "known must be a list of texts");
}

}  // namespace
}  // namespace corvane::app
