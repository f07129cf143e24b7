// The verdict engine: turns what is known about one received message into a verdict written for a
// non-technical reader. Pure: everything it needs arrives in one Evidence record, so it may run on
// any thread and is tested without a network.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "crypto/crypto.h"
#include "protect/attestation.h"
#include "protect/identity.h"
#include "protect/org.h"

namespace corvane::protect {

// What a check found. In JSON (and in the stores) each is the text OutcomeName gives.
enum class Outcome {
  kUnprotected,    // "unprotected"
  kTampered,       // "tampered"
  kWrongKey,       // "wrong_key"
  kNotAddressed,   // "not_addressed"
  kKeyChanged,     // "key_changed"
  kSuspicious,     // "suspicious"
  kVerified,       // "verified"
  kSignedClaimed,  // "signed_claimed"
  kSecureReply,    // "secure_reply": a reply to a secure link, checked and opened
  kCouldNotCheck,  // "could_not_check": the network could not be asked
};
// How worried the reader should be; picks the page's colours. JSON: RiskName's text.
enum class Risk {
  kGood,     // "good"
  kNeutral,  // "neutral"
  kCaution,  // "caution"
  kDanger,   // "danger"
};

std::string_view OutcomeName(Outcome outcome);
std::optional<Outcome> ParseOutcome(std::string_view name);
std::string_view RiskName(Risk risk);
std::optional<Risk> ParseRisk(std::string_view name);
// For test messages.
std::ostream& operator<<(std::ostream& out, Outcome outcome);
std::ostream& operator<<(std::ostream& out, Risk risk);

inline constexpr std::string_view kStatusPass = "pass";
inline constexpr std::string_view kStatusFail = "fail";
inline constexpr std::string_view kStatusWarn = "warn";
inline constexpr std::string_view kStatusInfo = "info";

// A signature dated more than this after the check is treated as forged.
inline constexpr int64_t kFutureSkewNanos = 86'400'000'000'000;
// A key replaced less than this long ago makes a signed message "key_changed".
inline constexpr int64_t kRecentKeyChangeNanos = 30 * 86'400'000'000'000;

// One named check with its status ("pass", "fail", "warn", "info") and a sentence.
struct Signal {
  std::string name;
  std::string status;
  std::string detail;

  json::value ToJSON() const;
  bool operator==(const Signal&) const = default;
};

// The verified organisation behind a sender's mailbox, copied from its OrgVerified record.
struct OrgBadge {
  std::string legal_name;
  std::string country;
  std::string reg_no;  // JSON: left out when empty
  std::string domain;

  json::value ToJSON() const;
  bool operator==(const OrgBadge&) const = default;
};

struct Verdict {
  protect::Outcome outcome = protect::Outcome::kUnprotected;
  protect::Risk risk = protect::Risk::kNeutral;
  std::string headline;
  std::string detail;
  std::vector<Signal> signals;  // in the order added; JSON: always an array
  bool encrypted = false;
  std::optional<OrgBadge> organisation;  // JSON: left out when absent
  bool own = false;  // the reader's own message, signed by one of their keys (not in JSON)

  // Keys in this order: outcome, risk, headline, detail, signals, encrypted, organisation.
  json::value ToJSON() const;
};

// The facts about one received message, gathered by the check pipeline.
struct Evidence {
  std::string from;                  // claimed sender, trimmed and lower-cased
  std::vector<std::string> readers;  // the reader's own addresses
  // The account addresses of the reader's own keys (current and earlier; on a linked device also
  // its account's); empty when unknown, as while locked. A message from one of Readers signed by
  // one of these is the reader's own.
  std::vector<std::string> own_keys;
  std::string subject;  // as received
  std::string body;     // as received, footer and armoured block included
  std::shared_ptr<const protect::Attestation> attestation;  // the footer's, verified; or null
  std::shared_ptr<const protect::Identity> identity;        // the sender's published one; or null
  bool opened = false;             // the armoured block opened with one of the reader's keys
  std::vector<std::string> known;  // correspondent domains for the lookalike test
  int64_t now = 0;                 // nanoseconds since 1970-01-01 UTC
  TrustTest trusted;               // whether a gateway key is authorised
};

// The verdict for `evidence`; null gives the starting verdict (unprotected, neutral, no text).
Verdict Evaluate(const Evidence* evidence, const crypto::Hasher& hasher);

// Adds the verified-organisation badge and its signal to a "verified" verdict when the sender's
// mailbox proof was made by an organisation whose legal identity is verified for that domain.
// Outcome, risk and headline are never changed.
void AddOrganisation(Verdict& verdict, const Identity* identity, const VerifiedState* state,
                     int64_t now, VerifyRoots roots = BuiltinVerifyRoots());

// The body hash of `text` under `hasher` (64 lower-case hex characters); empty without a hasher.
std::string HashWith(const crypto::Hasher* hasher, std::string_view text);

// Whether the identity's key replaced an earlier one less than 30 days before `now` and the
// identity's account is `sender`. Only the first entry of previous_keys is looked at.
bool RecentKeyChange(const Identity* identity, std::string_view sender, int64_t now);

// What a signature says about the parts of a message beyond its readable text, found by the
// check pipeline (which reads the message's MIME structure) and applied here.
struct PartsFinding {
  enum class Kind {
    kCovered,     // every part matches the signed list
    kUncovered,   // parts the signature does not cover (signed before parts were covered)
    kDifferent,   // a covered part changed, was added, removed, renamed or moved
  };
  Kind kind = Kind::kCovered;
  std::vector<std::string> attachments;  // labels of uncovered attachments (kUncovered)
  bool html = false;                     // an HTML version is uncovered (kUncovered)
  std::string detail;                    // kDifferent: which part and how, for a person
  std::vector<std::string> covered;      // kCovered: the labels of the parts
};
// Adds the "parts" signal to a verdict on a signed message whose text matched. Uncovered parts
// warn and raise the risk to caution (a "good" verdict no longer reads as all clear); a part that
// differs makes the message tampered.
void ApplyPartsFinding(Verdict& verdict, const PartsFinding& finding);

}  // namespace corvane::protect
