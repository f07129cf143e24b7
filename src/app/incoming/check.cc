#include "app/incoming/check.h"

#include <time.h>

#include <cstdio>

#include "anchor/validators.h"
#include "anchor/verify.h"
#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/incoming/check_raw.h"
#include "app/incoming/secure_reply.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/protect_text.h"
#include "base/log.h"
#include "base/text.h"
#include "net/encoded_words.h"
#include "protect/email.h"
#include "protect/extract.h"
#include "protect/secure_reply.h"

namespace corvane::app {
namespace {

constexpr std::string_view kAttestationPath = "/api/protect/attestation?id=";

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The sender's identity as the verdict engine takes it: the binding reduced to the address
// pair, one previous key (ending now) when the network lists any, and the checked proof and
// device lists of the look-up.
std::shared_ptr<const protect::Identity> EngineIdentity(const RemoteIdentity& remote,
                                                        const std::string& from, int64_t now) {
  auto binding = std::make_shared<protect::Binding>();
  binding->email = from;
  binding->address = remote.address;
  auto id = std::make_shared<protect::Identity>();
  id->binding = std::move(binding);
  if (remote.key_changed) id->previous_keys.push_back(protect::KeyChange{"", now});
  id->proof = remote.proof;
  id->devices = remote.devices;
  id->device_revocations = remote.device_revocations;
  return id;
}

// The armoured block opened with the current keys, then with each earlier key set in order.
std::optional<std::string> OpenWithAnyKey(const App& app, const Keys& current,
                                          std::string_view envelope) {
  if (auto plain = OpenSealed(envelope, current)) return std::string(AsString(*plain));
  for (const auto& past : app.identity().PastKeys()) {
    if (!past) continue;
    if (auto plain = OpenSealed(envelope, *past)) return std::string(AsString(*plain));
  }
  return std::nullopt;
}

// The sender of a From value: the first address of an address list ("Ann <ann@example.org>",
// or several), else the text itself; trimmed and lower-cased either way.
std::string SenderAddress(std::string_view from) {
  if (from.find_first_of("<,\"(") != std::string_view::npos) {
    if (std::string first = FirstMailbox(from); !first.empty()) return first;
  }
  return protect::NormalizeEmail(from);
}

bool AnchoredOutcome(protect::Outcome outcome) {
  return outcome == protect::Outcome::kVerified || outcome == protect::Outcome::kSignedClaimed ||
         outcome == protect::Outcome::kKeyChanged;
}

// A list of texts from a request member; a missing or null member is the empty list.
Result<std::vector<std::string>> StringList(const json::object& req, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = FindFold(req, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Error(std::string(key) + " must be a list of texts");
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return Error(std::string(key) + " must be a list of texts");
    out.emplace_back(item.as_string());
  }
  return out;
}

// A whole message pasted as the body: its readable text, and the sender and subject its header
// names (the subject decoded as mail programs show it, and as written).
struct PastedSource {
  std::string text;
  std::string from;
  std::string subject;
  std::string raw_subject;
  std::string message_id;
};

std::optional<PastedSource> PastedMessage(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && std::string_view(" \t\r\n").find(body[start]) != std::string_view::npos)
    ++start;
  const std::string_view message = body.substr(start);
  if (HeaderLength(message) <= 0) return std::nullopt;
  auto block = ParseHeaderBlock(message);
  if (!block) return std::nullopt;
  const HeaderMap& h = block->first;
  // Only a header that speaks MIME makes this a message rather than a text that starts "Note: ".
  if (h.Find("MIME-Version") == nullptr && h.Find("Content-Type") == nullptr &&
      h.Find("Content-Transfer-Encoding") == nullptr)
    return std::nullopt;
  PastedSource out;
  out.text = ReadableText(message);
  if (TrimSpace(out.text).empty()) return std::nullopt;
  out.from = h.Get("From");
  out.message_id = h.Get("Message-ID");
  out.raw_subject = h.Get("Subject");
  out.subject = net::DecodeEnvelopeSubject(out.raw_subject);
  return out;
}

// Remembers who signs, and warns when a sender who signed every recent message sends one that is
// not signed: the neutral "unprotected" is what a forger who cannot sign gets.
void NoteSigning(const App& app, const std::string& from, int64_t now, protect::Verdict& v) {
  Signers* signers = app.stores().signers();
  if (signers == nullptr) return;
  if (v.outcome == protect::Outcome::kVerified) {
    signers->RecordVerified(from, now);
    return;
  }
  if (v.outcome != protect::Outcome::kUnprotected) return;
  auto habit = signers->RecordUnsigned(from);
  if (!habit) return;
  v.signals.push_back(protect::Signal{"habit", std::string(protect::kStatusWarn),
                                      HabitSentence(from, habit->streak)});
  if (v.risk == protect::Risk::kNeutral) v.risk = protect::Risk::kCaution;
}

}  // namespace

Result<AttestationAnchor> CheckAnchor(const anchor::Anchor& a, std::string_view record_id) {
  return CheckAnchor(a, record_id, anchor::BuiltinValidators());
}

Result<AttestationAnchor> CheckAnchor(const anchor::Anchor& a, std::string_view record_id,
                                      const std::vector<std::string>& validators) {
  crypto::VerifyMemo verified;  // the count below meets the same votes again
  auto settled = anchor::VerifyAnchor(&a, kAttestationKind, record_id, validators, &verified);
  if (!settled) return settled.error();
  // VerifyAnchor already enforced the threshold: only the count is wanted here.
  const anchor::CommitCount votes =
      anchor::VerifyCommit(a.anchor ? &*a.anchor : nullptr, validators,
                           anchor::VotesNeeded(validators.size()), &verified);
  return AttestationAnchor{anchor::SettledBy(*settled), votes.count};
}

std::string FormatAnchorTime(const TimePoint& t) {
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return FormatRFC3339(t, 0);
  char out[96];
  std::snprintf(out, sizeof out, "%d %s %04d, %02d:%02d:%02d %s", local.tm_mday,
                kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, local.tm_zone ? local.tm_zone : "");
  return out;
}

std::string AnchoredSentence(const AttestationAnchor& a, size_t validators, const TimePoint& now) {
  const TimePoint shown = a.by.UnixNano() > now.UnixNano() ? now : a.by;
  return "Signed no later than " + FormatAnchorTime(shown) +
         " \xE2\x80\x94 fixed by the Kelvora network and confirmed by " +
         std::to_string(a.signers) + " of " + std::to_string(validators) +
         " validators, independently of the sender's clock.";
}

std::string SeenSentence(int64_t first_seen) {
  return "You checked this message before, first on " +
         FormatAnchorTime(TimePoint::FromUnixNano(first_seen)) + "; it is counted once.";
}

LookedUpAttestation LookupAttestation(const App& app, std::string_view id) {
  json::value answer;
  if (!app.network().node().fetch(std::string(kAttestationPath) + URLEscape(id), /*fresh=*/false,
                                  &answer)) {
    LookedUpAttestation none;
    none.unreachable = true;
    return none;
  }
  if (!answer.is_object()) return {};
  const json::object& o = answer.as_object();
  const json::value* found = o.if_contains("found");
  if (found == nullptr || !found->is_bool() || !found->as_bool()) return {};
  const json::value* record = o.if_contains("attestation");
  if (record == nullptr || record->is_null()) return {};
  auto a = protect::Attestation::FromJSON(*record);
  if (!a) return {};
  if (!a->Verify(app.network().hasher())) return {};

  LookedUpAttestation out;
  out.attestation = std::make_shared<const protect::Attestation>(std::move(*a));
  const json::value* anchor_json = o.if_contains("anchor");
  if (anchor_json == nullptr || anchor_json->is_null()) return out;
  auto anchor = anchor::AnchorFromJSON(*anchor_json);
  if (!anchor) return out;
  const AnchorCheck& hook = app.stores().anchor_check();
  auto settled =
      hook ? hook(*anchor, out.attestation->id) : CheckAnchor(*anchor, out.attestation->id);
  if (settled) out.anchor = *settled;
  return out;
}

namespace {

// Check, with the body's bytes taken from `lent` (and given back) when it is not null.
CheckResult CheckBody(const App& app, std::string_view from_in, std::string_view subject,
                      std::string_view body, std::string* lent, std::vector<std::string> known,
                      std::vector<std::string> readers, std::string_view message_id) {
  const std::string from = SenderAddress(from_in);
  Familiar* store = app.stores().familiar();
  if (known.empty() && store != nullptr) known = store->Domains();
  app.network().RefreshGateways();

  // A reply written in the secure viewer is checked by the secure-reply pipeline first: a
  // verdict from it is the answer, and its problem otherwise is kept for the signal below.
  std::string reply_problem;
  if (auto reply_id = protect::ExtractReplyID(body)) {
    SecureReplyCheck reply = CheckSecureReply(app, *reply_id, from, body);
    if (reply.reason.empty()) {
      CheckResult result;
      result.verdict = std::move(*reply.verdict);
      result.decrypted = std::move(reply.text);
      return result;
    }
    reply_problem = std::move(reply.reason);
  }

  auto cur = app.identity().current();
  const bool unlocked = cur.ok();
  if (unlocked && !cur->email.empty()) readers.push_back(cur->email);

  const int64_t now = app.network().Now();

  protect::Evidence ev;
  ev.trusted = [&app](ByteView pub) { return app.network().GatewayTrusted(pub); };

  // The reader's own keys, so that their own sent mail is known as theirs.
  if (unlocked) {
    ev.own_keys.push_back(cur->keys->address);
    for (const auto& past : app.identity().PastKeys()) {
      if (past) ev.own_keys.push_back(past->address);
    }
  }

  std::optional<protect::VerifiedState> org_state;
  bool unreachable = false;  // a look-up the verdict needs got no answer
  if (auto remote = app.network().identity(from, /*fresh=*/false); remote && remote->found) {
    ev.identity = EngineIdentity(*remote, from, app.network().Now());
    org_state = remote->org_verified;
    // A linked device signs for the account it is linked to, as its own copies are sealed.
    if (unlocked && app.identity().IsDevice() && protect::NormalizeEmail(cur->email) == from)
      ev.own_keys.push_back(remote->address);
  } else if (!remote) {
    unreachable = true;
  }

  std::optional<AttestationAnchor> anchored;
  const std::optional<std::string> signature = ExtractSignature(body);
  if (signature) {
    LookedUpAttestation found = LookupAttestation(app, *signature);
    ev.attestation = std::move(found.attestation);
    anchored = found.anchor;
    unreachable = unreachable || found.unreachable;
  }

  CheckResult out;
  if (auto block = protect::ExtractEncrypted(body); block && reply_problem.empty() && unlocked) {
    if (auto plain = OpenWithAnyKey(app, *cur->keys, *block)) {
      out.decrypted = std::move(*plain);
      ev.opened = true;
    }
  }

  ev.from = from;
  ev.subject = std::string(subject);
  if (lent) {
    ev.body = std::move(*lent);
    body = {};  // it pointed into what moved
  } else {
    ev.body = std::string(body);
  }
  ev.readers = std::move(readers);
  ev.known = std::move(known);
  ev.now = now;

  out.verdict = protect::Evaluate(&ev, app.network().hasher());
  if (lent) *lent = std::move(ev.body);
  protect::AddOrganisation(out.verdict, ev.identity.get(), org_state ? &*org_state : nullptr, now);

  if (!reply_problem.empty()) {
    const std::string sentence =
        "It claims to be a reply written in the Corvane secure viewer, but " + reply_problem;
    out.verdict.signals.push_back(
        protect::Signal{"reply", std::string(protect::kStatusWarn), sentence});
    if (out.verdict.risk == protect::Risk::kGood || out.verdict.risk == protect::Risk::kNeutral) {
      out.verdict.risk = protect::Risk::kCaution;
      out.verdict.headline = "Could not confirm this reply";
      out.verdict.detail = sentence + " Treat it as unproven.";
    }
  }

  // A signature that could not be checked is not an unsigned message: no "not protected", no
  // habit warning, and nothing counted until it is checked for real.
  if (signature && unreachable &&
      (out.verdict.outcome == protect::Outcome::kUnprotected ||
       out.verdict.outcome == protect::Outcome::kSignedClaimed)) {
    protect::Verdict v;
    v.outcome = protect::Outcome::kCouldNotCheck;
    v.risk = protect::Risk::kCaution;
    v.headline = kCouldNotCheckHeadline;
    v.detail = kCouldNotCheckDetail;
    v.encrypted = out.verdict.encrypted;
    v.signals.push_back(
        protect::Signal{"network", std::string(protect::kStatusWarn), kCouldNotCheckSentence});
    out.verdict = std::move(v);
    return out;
  }

  if (anchored && AnchoredOutcome(out.verdict.outcome)) {
    out.verdict.signals.push_back(
        protect::Signal{"anchored", std::string(protect::kStatusPass),
                        AnchoredSentence(*anchored, anchor::BuiltinValidators().size(),
                                         TimePoint::FromUnixNano(now))});
    out.anchor = anchored;
  }

  // A message checked before is counted once: its second check says when it was first seen.
  // A dangerous copy is never taken for the genuine message it claims to be.
  const std::string key = out.verdict.risk == protect::Risk::kDanger
                              ? std::string()
                              : SeenKey(signature ? *signature : std::string(), message_id);
  if (SeenMessages* seen = app.stores().seen(); seen != nullptr && !key.empty()) {
    out.first_seen = seen->Note(key, now);
    out.seen_key = key;
  }
  if (out.first_seen) {
    out.verdict.signals.push_back(
        protect::Signal{"seen", std::string(protect::kStatusInfo), SeenSentence(*out.first_seen)});
    return out;
  }

  // Checking one's own sent mail says nothing about a correspondent's habit of signing (and the
  // mail program's own unsigned copies would then read as a missing signature).
  if (!out.verdict.own) NoteSigning(app, from, now, out.verdict);

  if (store != nullptr && out.verdict.risk != protect::Risk::kDanger)
    store->Record(from, /*outgoing=*/false);
  return out;
}

}  // namespace

CheckResult Check(const App& app, std::string_view from, std::string_view subject,
                  std::string_view body, std::vector<std::string> known,
                  std::vector<std::string> readers, std::string_view message_id) {
  return CheckBody(app, from, subject, body, nullptr, std::move(known), std::move(readers),
                   message_id);
}

CheckResult CheckLent(const App& app, std::string_view from, std::string_view subject,
                      std::string& body, std::vector<std::string> known,
                      std::vector<std::string> readers, std::string_view message_id) {
  return CheckBody(app, from, subject, body, &body, std::move(known), std::move(readers),
                   message_id);
}

Result<json::value> HandleCheck(const App& app, const json::object& req) {
  auto from = GetString(req, "from", /*fold=*/true);
  if (!from) return from.error();
  auto subject = GetString(req, "subject", true);
  if (!subject) return subject.error();
  auto body = GetString(req, "body", true);
  if (!body) return body.error();
  auto raw = GetString(req, "raw", true);
  if (!raw) return raw.error();
  auto known = StringList(req, "known");
  if (!known) return known.error();
  auto readers = StringList(req, "readers");
  if (!readers) return readers.error();
  auto message_id = GetString(req, "message_id", true);
  if (!message_id) return message_id.error();
  bool with_files = false;
  if (const json::value* v = FindFold(req, "with_files"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return Error("with_files must be true or false");
    with_files = v->as_bool();
  }
  // A whole message, given as such or pasted as the body, is checked from its raw bytes.
  std::string message = std::move(*raw);
  if (message.empty() && PastedMessage(*body)) {
    size_t start = 0;
    while (start < body->size() && std::string_view(" \t\r\n").find((*body)[start]) !=
                                       std::string_view::npos)
      ++start;
    message = body->substr(start);
  }
  RawCheckResult r;
  if (!message.empty()) {
    RawCheckInput in;
    in.raw = message;
    in.from = TrimSpace(*from).empty() ? std::string() : std::move(*from);
    in.subject = TrimSpace(*subject).empty() ? std::string() : std::move(*subject);
    in.known = std::move(*known);
    in.readers = std::move(*readers);
    in.message_id = std::move(*message_id);
    r = CheckRawMessage(app, in);
  } else {
    r = ShownOfText(Check(app, *from, *subject, *body, *known, *readers, *message_id));
  }
  json::object answer{{"verdict", r.check.verdict.ToJSON()}, {"decrypted", r.check.decrypted}};
  AddShown(answer, r, with_files);
  // The exact settled-by time behind the "anchored" sentence, which never shows one after the
  // check; and when a message checked again was first seen.
  if (r.check.anchor) {
    answer["anchor"] = json::object{{"settled_by", FormatRFC3339(r.check.anchor->by)},
                                    {"signers", r.check.anchor->signers},
                                    {"validators", anchor::BuiltinValidators().size()}};
  }
  if (r.check.first_seen) {
    answer["first_seen"] = FormatRFC3339(TimePoint::FromUnixNano(*r.check.first_seen));
  }
  return answer;
}

}  // namespace corvane::app
