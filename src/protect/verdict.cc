#include "protect/verdict.h"

#include <ostream>
#include <utility>

#include "base/text.h"
#include "protect/email.h"
#include "protect/extract.h"
#include "protect/lookalike.h"

namespace corvane::protect {
namespace {

// The signals whose sentence never changes.
struct Fixed {
  std::string_view name;
  std::string_view status;
  std::string_view detail;
};

constexpr Fixed kContentOpened{"content", kStatusPass,
                               "The sealed message matches what was signed and opened with your "
                               "key."};
constexpr Fixed kContentSealed{"content", kStatusInfo,
                               "The sealed message matches what was signed, but is not for your "
                               "key, so its contents could not be read."};
constexpr Fixed kContentSealedAltered{"content", kStatusFail,
                                      "The sealed message does NOT match what the sender signed."};
constexpr Fixed kContentMatch{"content", kStatusPass,
                              "The message matches what the sender signed."};
constexpr Fixed kContentAltered{"content", kStatusFail,
                                "The message does NOT match what the sender signed."};
constexpr Fixed kOtherSender{"sender", kStatusFail, "Signature belongs to a different sender."};
constexpr Fixed kSubjectChanged{"subject", kStatusFail,
                                "The subject differs from the one that was signed."};
constexpr Fixed kFutureDate{"time", kStatusFail, "The signature is dated in the future."};
constexpr Fixed kWrongKey{"identity", kStatusFail,
                          "The signing key is not the one published for this address."};
constexpr Fixed kNotRecipient{"recipient", kStatusWarn,
                              "Your address is not among the To and Cc recipients it was signed "
                              "for."};
constexpr Fixed kRecipient{"recipient", kStatusPass,
                           "You are one of the recipients the sender signed."};
constexpr Fixed kOwnMessage{"recipient", kStatusInfo,
                             "You sent this message yourself, so it need not list you among its "
                             "recipients."};
constexpr Fixed kKeyChanged{"key", kStatusWarn, "The sender's key changed."};
constexpr Fixed kMailboxProven{"identity", kStatusPass,
                               "Mailbox control was demonstrated to a trusted gateway."};
constexpr Fixed kSelfAsserted{"identity", kStatusInfo, "The address binding is self-asserted."};
constexpr Fixed kEncryptedBody{"privacy", kStatusPass,
                               "The body was encrypted, so the mail provider carrying it could "
                               "not read it."};
constexpr Fixed kSealedUnsigned{"privacy", kStatusInfo,
                                "This message is sealed but carries no signature, so the sender "
                                "cannot be established."};

void Add(Verdict& v, const Fixed& f) {
  v.signals.push_back(Signal{std::string(f.name), std::string(f.status), std::string(f.detail)});
}

void Add(Verdict& v, std::string_view name, std::string_view status, std::string detail) {
  v.signals.push_back(Signal{std::string(name), std::string(status), std::move(detail)});
}

void Judge(Verdict& v, Outcome outcome, Risk risk, std::string headline, std::string detail) {
  v.outcome = outcome;
  v.risk = risk;
  v.headline = std::move(headline);
  v.detail = std::move(detail);
}

bool ContainsFold(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& item : list) {
    if (EqualFold(item, s)) return true;
  }
  return false;
}

bool IsReader(const std::vector<std::string>& readers, std::string_view from) {
  for (const auto& r : readers) {
    if (EqualFold(NormalizeEmail(r), from)) return true;
  }
  return false;
}

// a > b + c without overflow, for c >= 0.
bool LaterThan(int64_t a, int64_t b, int64_t c) {
  return static_cast<__int128>(a) > static_cast<__int128>(b) + c;
}

// Steps of a signed message; returns when the verdict is final.
void EvaluateSigned(Verdict& v, const Evidence& ev, const Attestation& att,
                    const crypto::Hasher& hasher) {
  const bool body_match = EqualFold(HashWith(&hasher, ev.body), att.body_hash);

  // Exactly one content signal.
  if (v.encrypted) {
    if (!body_match) {
      Add(v, kContentSealedAltered);
    } else if (ev.opened) {
      Add(v, kContentOpened);
    } else {
      Add(v, kContentSealed);
    }
  } else {
    Add(v, body_match ? kContentMatch : kContentAltered);
  }

  if (!EqualFold(NormalizeEmail(att.from_email), NormalizeEmail(ev.from))) {
    Judge(v, Outcome::kTampered, Risk::kDanger, "This message carries someone else's signature",
          "The attached proof was made for a message from " + att.from_email + ", not from " +
              ev.from + ". Treat this message as forged.");
    Add(v, kOtherSender);
    return;
  }

  // A v2 or v3 record signs a salted hash of the subject; compare like with like. An empty
  // subject on either side is never a mismatch.
  std::string signed_subject = att.subject;
  std::string got_subject = ev.subject;
  if (!att.subject_hash.empty() && !ev.subject.empty()) {
    signed_subject = att.subject_hash;
    got_subject = SubjectHashFor(hasher, att.sender, ev.subject, att.ts_nano);
  }
  if (!signed_subject.empty() && !got_subject.empty() &&
      NormalizeSubject(signed_subject) != NormalizeSubject(got_subject)) {
    Judge(v, Outcome::kTampered, Risk::kDanger, "The subject line was changed after it was sent",
          "The sender signed a different subject, not \"" + ev.subject +
              "\". The text of the message may be genuine while the subject is not — that is "
              "exactly how invoice and payment fraud is presented. Do not act on it.");
    Add(v, kSubjectChanged);
    return;
  }

  if (LaterThan(att.ts_nano, ev.now, kFutureSkewNanos)) {
    Judge(v, Outcome::kTampered, Risk::kDanger,
          "This message carries a signature dated in the future",
          "The proof attached to this message claims to have been made later than now. Treat it "
          "as forged.");
    Add(v, kFutureDate);
    return;
  }

  if (!body_match) {
    // The content signal already failed.
    Judge(v, Outcome::kTampered, Risk::kDanger, "This message was altered after it was sent",
          "The sender signed a different text than the one you are reading. Do not act on it, "
          "and check with the sender through another channel.");
    return;
  }

  // A device of the account may sign in its name.
  const Identity* id = ev.identity.get();
  const Binding* binding = id != nullptr ? id->binding.get() : nullptr;
  std::string sender = att.sender;
  std::shared_ptr<const DeviceCert> cert;
  if (binding != nullptr && !EqualFold(binding->address, att.sender)) {
    cert = DeviceFor(id, hasher, att.sender, att.ts_nano);
    if (cert) sender = binding->address;
  }

  if (binding != nullptr && !EqualFold(binding->address, sender)) {
    Judge(v, Outcome::kWrongKey, Risk::kDanger, "Signed with the wrong key",
          "This message is signed, but not with the key " + ev.from +
              " published. Someone else may be writing in their name. Do not act on it, and "
              "check with them another way.");
    Add(v, kWrongKey);
    return;
  }

  // The reader's own mail: signed by one of their own keys. Any other key keeps every check a
  // stranger's message gets (a published key for the address was compared above).
  const bool own = IsReader(ev.readers, NormalizeEmail(ev.from)) &&
                   (ContainsFold(ev.own_keys, att.sender) || ContainsFold(ev.own_keys, sender));

  const AddressedResult to = att.AddressedTo(hasher, ev.readers);
  if (own) {
    Add(v, to.applicable && !to.addressed ? kOwnMessage : kRecipient);
  } else if (to.applicable && !to.addressed) {
    Judge(v, Outcome::kNotAddressed, Risk::kCaution,
          "Signed by " + ev.from + ", but you are not among its listed recipients",
          ev.from +
              " really wrote this text, but your address is not in its To or Cc. That is expected "
              "if you were sent a blind copy (Bcc). Otherwise it reached you by forwarding, a "
              "mailing list or an alias — or someone is re-sending a genuine message to you.");
    Add(v, kNotRecipient);
    return;
  }
  if (!own && to.applicable) Add(v, kRecipient);

  if (cert) {
    Add(v, "device", kStatusPass,
        "Signed on " + (cert->name.empty() ? std::string("one of their devices") : cert->name) +
            ", a device the sender's key vouches for.");
  }

  const std::string_view level = Level(id, ev.now, ev.trusted);
  v.own = own;
  if (own) {
    // The reader's own key: a recent key change is theirs, and their address imitates nothing.
    if (level == kLevelVerified) {
      Judge(v, Outcome::kVerified, Risk::kGood, "You sent this message",
            std::string("It is signed with your own key and arrived exactly as you wrote it.") +
                (to.applicable && !to.addressed
                     ? " As your own message it need not list you as a recipient."
                     : ""));
      Add(v, kMailboxProven);
    } else {
      Judge(v, Outcome::kSignedClaimed, Risk::kNeutral, "You sent this message",
            "It is signed with your own key and arrived exactly as you wrote it. Your mailbox is "
            "not verified, so its recipients see your address as unconfirmed until you verify "
            "it.");
      Add(v, kSelfAsserted);
    }
  } else if (RecentKeyChange(id, sender, ev.now)) {
    Judge(v, Outcome::kKeyChanged, Risk::kCaution, "This sender is using a new key",
          "The message is signed and intact, but " + ev.from +
              " previously wrote to you with a different key. That happens when someone sets up "
              "a new device — and it is also what a hijacked account looks like. Confirm with "
              "them before trusting anything sensitive.");
    Add(v, kKeyChanged);
  } else if (level == kLevelVerified) {
    Judge(v, Outcome::kVerified, Risk::kGood, "Verified sender",
          "This really is " + ev.from +
              ": they proved control of that mailbox, and the text of the message is exactly "
              "what they wrote. Not covered by the signature: attachments, quoted earlier "
              "messages, and where a link actually leads.");
    Add(v, kMailboxProven);
    if (const SpoofMatch spoof = LooksLikeSpoofOf(ev.from, ev.known); spoof.hit) {
      Judge(v, Outcome::kSuspicious, Risk::kCaution,
            "Verified, but the address imitates one you know",
            "Whoever sent this does control " + ev.from + ". But that domain closely resembles " +
                spoof.like +
                ", which you do correspond with — confirming a mailbox proves who holds it, not "
                "that it is who you think.");
      Add(v, "lookalike", kStatusFail, "Domain resembles " + spoof.like + ".");
    }
  } else {
    Judge(v, Outcome::kSignedClaimed, Risk::kNeutral, "Signed, but the address is unconfirmed",
          "The message is signed with a key and arrived unaltered. Nobody has confirmed that "
          "this key belongs to " +
              ev.from + " — treat the identity as unproven until they verify their mailbox.");
    Add(v, kSelfAsserted);
  }

  if (v.encrypted) Add(v, kEncryptedBody);
}

}  // namespace

namespace {

constexpr std::pair<Outcome, std::string_view> kOutcomeNames[] = {
    {Outcome::kUnprotected, "unprotected"},  {Outcome::kTampered, "tampered"},
    {Outcome::kWrongKey, "wrong_key"},       {Outcome::kNotAddressed, "not_addressed"},
    {Outcome::kKeyChanged, "key_changed"},   {Outcome::kSuspicious, "suspicious"},
    {Outcome::kVerified, "verified"},        {Outcome::kSignedClaimed, "signed_claimed"},
    {Outcome::kSecureReply, "secure_reply"}, {Outcome::kCouldNotCheck, "could_not_check"},
};
constexpr std::pair<Risk, std::string_view> kRiskNames[] = {
    {Risk::kGood, "good"},
    {Risk::kNeutral, "neutral"},
    {Risk::kCaution, "caution"},
    {Risk::kDanger, "danger"},
};

template <typename E, size_t N>
std::string_view NameIn(const std::pair<E, std::string_view> (&table)[N], E value) {
  for (const auto& [v, name] : table)
    if (v == value) return name;
  return {};
}

template <typename E, size_t N>
std::optional<E> ValueIn(const std::pair<E, std::string_view> (&table)[N], std::string_view name) {
  for (const auto& [v, n] : table)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) { return NameIn(kOutcomeNames, outcome); }
std::optional<Outcome> ParseOutcome(std::string_view name) { return ValueIn(kOutcomeNames, name); }
std::string_view RiskName(Risk risk) { return NameIn(kRiskNames, risk); }
std::optional<Risk> ParseRisk(std::string_view name) { return ValueIn(kRiskNames, name); }
std::ostream& operator<<(std::ostream& out, Outcome outcome) { return out << OutcomeName(outcome); }
std::ostream& operator<<(std::ostream& out, Risk risk) { return out << RiskName(risk); }

json::value Signal::ToJSON() const {
  json::object o;
  o["name"] = name;
  o["status"] = status;
  o["detail"] = detail;
  return o;
}

json::value OrgBadge::ToJSON() const {
  json::object o;
  o["legal_name"] = legal_name;
  o["country"] = country;
  if (!reg_no.empty()) o["reg_no"] = reg_no;
  o["domain"] = domain;
  return o;
}

json::value Verdict::ToJSON() const {
  json::object o;
  o["outcome"] = OutcomeName(outcome);
  o["risk"] = RiskName(risk);
  o["headline"] = headline;
  o["detail"] = detail;
  json::array signal_list;
  signal_list.reserve(signals.size());
  for (const Signal& s : signals) signal_list.push_back(s.ToJSON());
  o["signals"] = std::move(signal_list);
  o["encrypted"] = encrypted;
  if (organisation) o["organisation"] = organisation->ToJSON();
  return o;
}

std::string HashWith(const crypto::Hasher* hasher, std::string_view text) {
  if (hasher == nullptr) return "";
  return HashBody(*hasher, text);
}

bool RecentKeyChange(const Identity* identity, std::string_view sender, int64_t now) {
  if (identity == nullptr || !identity->binding || identity->previous_keys.empty()) return false;
  if (!EqualFold(identity->binding->address, sender)) return false;
  // Signed and exact: a replacement dated after now counts as recent.
  const __int128 age =
      static_cast<__int128>(now) - static_cast<__int128>(identity->previous_keys.front().until_ts);
  return age < kRecentKeyChangeNanos;
}

Verdict Evaluate(const Evidence* evidence, const crypto::Hasher& hasher) {
  Verdict v;
  if (evidence == nullptr) return v;
  const Evidence& ev = *evidence;
  v.encrypted = ExtractEncrypted(ev.body).has_value();

  if (ev.attestation) {
    EvaluateSigned(v, ev, *ev.attestation, hasher);
    return v;
  }

  // Unsigned mail.
  if (v.encrypted) Add(v, kSealedUnsigned);
  if (const SpoofMatch spoof = LooksLikeSpoofOf(ev.from, ev.known); spoof.hit) {
    Judge(v, Outcome::kSuspicious, Risk::kDanger, "This address imitates one you know",
          "The sender's domain closely resembles " + spoof.like +
              ", which you do correspond with. This is the most common shape of a phishing "
              "attempt.");
    Add(v, "lookalike", kStatusFail, "Domain resembles " + spoof.like + ".");
    return v;
  }
  Judge(v, Outcome::kUnprotected, Risk::kNeutral, "Not protected",
        "Ordinary mail. Nothing is wrong with it, but nothing about the sender is proven either.");
  return v;
}

void AddOrganisation(Verdict& verdict, const Identity* identity, const VerifiedState* state,
                     int64_t now, VerifyRoots roots) {
  if (verdict.outcome != Outcome::kVerified || identity == nullptr || !identity->proof ||
      !identity->proof->org_auth)
    return;
  const MailboxProof& proof = *identity->proof;
  const auto org =
      VerifiedOrg(state, proof.org_auth->domain, proof.org_auth->admin_pub, now, roots);
  if (!org || DomainOf(proof.email) != org->domain) return;

  verdict.organisation = OrgBadge{org->legal_name, org->country, org->reg_no, org->domain};
  std::string who = org->legal_name + " (" + org->country;
  if (!org->reg_no.empty()) who += ", registration " + org->reg_no;
  Add(verdict, "organisation", kStatusPass,
      "Verified organisation: " + who + "), " + org->domain +
          ". Corvane checked the company, and the organisation confirmed this mailbox.");
}

namespace {

std::string JoinLabels(const std::vector<std::string>& labels) {
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += labels[i];
  }
  return out;
}

}  // namespace

void ApplyPartsFinding(Verdict& verdict, const PartsFinding& finding) {
  switch (finding.kind) {
    case PartsFinding::Kind::kCovered:
      if (finding.covered.empty()) return;
      verdict.signals.push_back(Signal{"parts", std::string(kStatusPass),
                                       "The attachments and other parts match what the sender "
                                       "signed: " +
                                           JoinLabels(finding.covered) + "."});
      return;
    case PartsFinding::Kind::kUncovered: {
      std::string sentence;
      if (!finding.attachments.empty())
        sentence = "The attachments of this message are not covered by its signature: " +
                   JoinLabels(finding.attachments) +
                   ". Check with the sender before you open them.";
      if (finding.html) {
        if (!sentence.empty()) sentence += " ";
        sentence +=
            "The HTML version of this message is not covered by its signature; what it shows "
            "may differ from the text that was signed.";
      }
      if (sentence.empty()) return;
      verdict.signals.push_back(Signal{"parts", std::string(kStatusWarn), sentence});
      if (verdict.risk == Risk::kGood || verdict.risk == Risk::kNeutral)
        verdict.risk = Risk::kCaution;
      return;
    }
    case PartsFinding::Kind::kDifferent:
      verdict.outcome = Outcome::kTampered;
      verdict.risk = Risk::kDanger;
      // A tampered message is never shown as anchored.
      std::erase_if(verdict.signals, [](const Signal& s) { return s.name == "anchored"; });
      verdict.headline = "A part of this message was changed after it was sent";
      verdict.detail = finding.detail +
                       " The text may be genuine while the attachments are not \xE2\x80\x94 "
                       "that is how invoice fraud works. Do not open them or act on them, and "
                       "check with the sender through another channel.";
      verdict.signals.push_back(Signal{"parts", std::string(kStatusFail), finding.detail});
      return;
  }
}

}  // namespace corvane::protect
