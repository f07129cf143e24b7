// The check pipeline: the one road by which a received message becomes a verdict. It gathers the
// evidence (the sender's published identity, the attestation named by the signature footer with
// its anchor, whether the armoured block opens with the reader's keys), runs the verdict engine
// and adds the pipeline's own signals. It never fails: every problem degrades the evidence.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchor/wire.h"
#include "app/core/check_stores.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "protect/attestation.h"
#include "protect/verdict.h"

namespace corvane::app {

class App;

inline constexpr std::string_view kAttestationKind = "protect-attestation";

// A signed message whose signature could not be checked because the network did not answer
// (protect::Outcome::kCouldNotCheck) is left to be checked again: not counted, not remembered, no
// keyword.
inline constexpr char kCouldNotCheckHeadline[] = "Could not check this message";
inline constexpr char kCouldNotCheckDetail[] =
    "It carries a Corvane signature, but the Kelvora network could not be reached to check it, "
    "so nothing about its sender or its text is confirmed yet. Check it again once the network "
    "can be reached.";
inline constexpr char kCouldNotCheckSentence[] =
    "The Kelvora network could not be reached, so the signature could not be checked.";

struct CheckResult {
  protect::Verdict verdict;
  std::string decrypted;  // the armoured block's text; empty when nothing was decrypted
  std::optional<AttestationAnchor> anchor;  // the exact anchor behind the "anchored" signal
  std::optional<int64_t> first_seen;        // when this message was first checked, if before
  std::string seen_key;                     // what identified it (empty: nothing did)
};

// The verdict on one received message. `from` may be an address list as mail programs show it
// ("Ann <ann@example.org>"): its first address is the sender. `known` are correspondent domains
// for the lookalike test (empty: the familiar domains); `readers` the reader's own addresses (the
// user's is added while unlocked); `message_id` identifies an unsigned message across deliveries.
CheckResult Check(const App& app, std::string_view from, std::string_view subject,
                  std::string_view body, std::vector<std::string> known,
                  std::vector<std::string> readers, std::string_view message_id = {});
// The same for a body the caller lends: its bytes become the evidence's own rather than being
// copied (a long message is held once), and are back in `body` when this returns.
CheckResult CheckLent(const App& app, std::string_view from, std::string_view subject,
                      std::string& body, std::vector<std::string> known,
                      std::vector<std::string> readers, std::string_view message_id = {});

// The attestation `id` as the node holds it, when it verifies, and its anchor when the App's
// anchor check accepts it. Every failure means "none".
struct LookedUpAttestation {
  std::shared_ptr<const protect::Attestation> attestation;
  std::optional<AttestationAnchor> anchor;
  bool unreachable = false;  // the node gave no answer (as opposed to "not found")
};
LookedUpAttestation LookupAttestation(const App& app, std::string_view id);

// Checks that `a` anchors the attestation `record_id` with the votes of the built-in validators
// (or of `validators`); the time by which it was settled and how many validators signed.
Result<AttestationAnchor> CheckAnchor(const anchor::Anchor& a, std::string_view record_id);
Result<AttestationAnchor> CheckAnchor(const anchor::Anchor& a, std::string_view record_id,
                                      const std::vector<std::string>& validators);

// "5 Mar 2026, 14:07:09 CET": the time in the computer's local time zone.
std::string FormatAnchorTime(const TimePoint& t);

// The "anchored" signal's sentence. The time shown is never later than `now` (the moment of the
// check): a settled-by estimate past it would tell a person something impossible.
std::string AnchoredSentence(const AttestationAnchor& a, size_t validators, const TimePoint& now);

// The "seen" signal's sentence.
std::string SeenSentence(int64_t first_seen);

// "/api/check": {"from", "subject", "body", "known", "readers", "message_id"} -> {"verdict",
// "decrypted", "files"[, "anchor": {"settled_by", "signers", "validators"}][, "first_seen"]}.
// With "raw" (the whole message as received), or a whole message pasted as the body, the message
// is checked from its bytes (check_raw.h): "files" lists its other parts
// ({"name", "type", "size"}, with "data" in base64 when "with_files" is true), "html" holds the
// source of its HTML version, and "decrypted" the readable text of a sealed message.
Result<json::value> HandleCheck(const App& app, const json::object& req);

}  // namespace corvane::app
