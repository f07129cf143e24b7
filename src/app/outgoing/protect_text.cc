#include "app/outgoing/protect_text.h"

#include "base/bytes.h"
#include "app/outgoing/mime_read.h"
#include "base/text.h"
#include "protect/email.h"
#include "protect/extract.h"

namespace corvane::app {
namespace {

constexpr std::string_view kAttestPath = "/api/protect/attest";

// The template with its one "%s" replaced by `value`.
std::string fill(std::string_view templ, std::string_view value) {
  std::string out(templ);
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Signs the record in its v3 form (recipient hashes) or its v2 form, and sets its ID.
void signAttestation(const crypto::Hasher& hasher, const Keys& keys, protect::Attestation& a) {
  Bytes signable =
      a.Recipients.empty()
          ? protect::AttestationSignableHashed(a.Sender, a.FromEmail, a.ToEmail, a.SubjectHash,
                                               a.Encrypted, a.BodyHash, a.TsNano)
          : protect::AttestationSignableRecipients(a.Sender, a.FromEmail, a.Recipients,
                                                   a.SubjectHash, a.BodyHash, a.Encrypted,
                                                   a.TsNano);
  a.Signature = keys.Signing.Sign(signable);
  a.ID = protect::DeriveAttestationID(hasher, a);
}

}  // namespace

std::string ArmoredBlock(std::string_view envelope) {
  std::string out;
  AppendArmoredBlock(out, envelope);
  return out;
}

void AppendArmoredBlock(std::string& out, std::string_view envelope, std::string_view eol) {
  out.reserve(out.size() + envelope.size() + envelope.size() / mail::kArmorLineChars * eol.size() +
              160);
  AppendArmorHead(out, eol);
  mail::AppendEnvelopeLines(out, envelope, ArmorLines(eol));
  AppendArmorTail(out, eol);
}

mail::LineBreaks ArmorLines(std::string_view eol) { return {mail::kArmorLineChars, eol}; }

bool ArmorFitsReading(size_t body_size, std::span<const mail::Reader> readers,
                      std::string_view eol) {
  std::string frame;
  AppendArmorHead(frame, eol);
  AppendArmorTail(frame, eol);
  constexpr size_t kFooterRoom = 128;  // CR LF "--" CR LF, the footer line and its CR LF
  return frame.size() + mail::SealedLength(body_size, readers, ArmorLines(eol)) + kFooterRoom <=
         kMaxBodyBytes;
}

void AppendArmorHead(std::string& out, std::string_view eol) {
  out.append(protect::kArmorBegin).append(eol);
}

void AppendArmorTail(std::string& out, std::string_view eol) {
  out.append(eol);
  out.append(protect::kArmorEnd).append(eol);
  out.append(eol);
  if (eol == "\n") {
    out.append(kArmorNotice);
    return;
  }
  for (std::string_view rest = kArmorNotice; !rest.empty();) {
    const size_t lf = rest.find('\n');
    out.append(rest.substr(0, lf)).append(eol);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
}

std::string_view TrimTrailingBreaks(std::string_view text) {
  size_t n = text.size();
  while (n > 0) {
    char c = text[n - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --n;
  }
  return text.substr(0, n);
}

std::string AppendSignatureFooter(std::string_view text, std::string_view id) {
  std::string_view kept = TrimTrailingBreaks(text);
  std::string out;
  out.reserve(kept.size() + 32 + protect::kSignaturePrefix.size() + id.size());
  out.append(kept);
  out.append("\n\n--\n");
  out.append(protect::kSignaturePrefix);
  out.append(id);
  out.push_back('\n');
  return out;
}

Result<Protected> Protect(const App& app, std::string_view recipient_in, std::string_view subject,
                          std::string_view body, bool encrypt, bool confirmed) {
  auto cur = app.current();
  if (!cur) return cur.error();
  const Keys& keys = *cur->keys;

  const std::string recipient = protect::NormalizeEmail(recipient_in);
  if (!protect::ValidEmail(recipient)) return Error(kBadRecipient);

  // Counted even when protecting fails later on.
  if (Familiar* store = app.familiar()) store->Record(recipient, /*outgoing=*/true);

  std::string text;
  if (encrypt) {
    auto remote = app.identity(recipient, /*fresh=*/false);
    if (!remote || !remote->Found) return Error(fill(kNoCorvaneYet, recipient));
    if (!confirmed) {
      if (remote->KeyChanged)
        return Protected{"", kWarnKeyChanged, fill(kWarnKeyChangedText, recipient)};
      if (!remote->Verified)
        return Protected{"", kWarnUnverified, fill(kWarnUnverifiedText, recipient)};
    }
    std::vector<mail::Reader> readers = remote->readers();
    for (auto& r : app.ownReaders(keys, cur->email)) readers.push_back(std::move(r));
    const std::vector<mail::Reader> sealed_for = sealReaders(readers);
    if (!ArmorFitsReading(body.size(), sealed_for)) return Error(kTooLongToEncrypt);
    AppendArmorHead(text);
    if (Status st = mail::SealBodyAppend(text, AsBytes(body), sealed_for,
                                         2 * kArmorNotice.size(), ArmorLines());
        !st)
      return st.error();
    AppendArmorTail(text);
  } else {
    text = std::string(body);
  }

  const std::string body_hash = protect::HashBody(app.hasher(), text);
  auto attestation =
      publishAttestation(app, keys, cur->email, {recipient}, subject, body_hash, encrypt);
  if (!attestation) return attestation.error();
  return Protected{AppendSignatureFooter(text, attestation->ID), "", ""};
}

Result<protect::Attestation> publishAttestation(const App& app, const Keys& keys,
                                                std::string_view from,
                                                const std::vector<std::string>& recipients,
                                                std::string_view subject,
                                                std::string_view body_hash, bool encrypted) {
  if (recipients.empty()) return Error(kNoRecipients);
  if (recipients.size() > protect::kMaxAttestationRecipients) return Error(kTooManyRecipients);
  const crypto::Hasher& hasher = app.hasher();
  const int64_t ts = app.Now();

  protect::Attestation a;
  a.Sender = keys.Address;
  a.SenderPub = keys.EdPub;
  a.FromEmail = std::string(from);
  a.Recipients = protect::RecipientHashes(hasher, keys.Address, recipients, ts);
  a.SubjectHash = protect::SubjectHashFor(hasher, keys.Address, subject, ts);
  a.BodyHash = std::string(body_hash);
  a.Encrypted = encrypted;
  a.TsNano = ts;
  signAttestation(hasher, keys, a);
  auto refused = postAttestation(app, a);
  if (!refused) return refused.error();
  if (refused->empty()) return a;

  // A node that does not take recipient hashes yet gets the older form.
  protect::Attestation v2 = a;
  v2.Recipients.clear();
  v2.ToEmail = protect::NormalizeEmail(recipients.front());
  signAttestation(hasher, keys, v2);
  refused = postAttestation(app, v2);
  if (!refused) return refused.error();
  if (!refused->empty()) return Error(*refused);
  return v2;
}

Result<std::string> postAttestation(const App& app, const protect::Attestation& a) {
  json::value answer;
  if (auto st = app.node().post(kAttestPath, a.ToJSON(), &answer); !st) return st.error();
  if (!answer.is_object()) return Error("the network's answer is not a JSON object");
  return GetString(answer.as_object(), "error");
}

std::optional<std::string> extractSignature(std::string_view text) {
  size_t at = text.find(protect::kSignaturePrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + protect::kSignaturePrefix.size());
  size_t end = rest.find_first_of(" \t\r\n");
  std::string id = ASCIILower(TrimSpace(rest.substr(0, end)));
  if (id.size() != 64) return std::nullopt;
  for (char c : id)
    if (!isHex(c)) return std::nullopt;
  return id;
}

Result<json::value> HandleProtect(const App& app, const json::object& req) {
  auto to = GetString(req, "to", /*fold=*/true);
  if (!to) return to.error();
  auto subject = GetString(req, "subject", true);
  if (!subject) return subject.error();
  auto body = GetString(req, "body", true);
  if (!body) return body.error();
  auto encrypt = GetBool(req, "encrypt", true);
  if (!encrypt) return encrypt.error();
  auto confirmed = GetBool(req, "confirmed", true);
  if (!confirmed) return confirmed.error();
  auto out = Protect(app, *to, *subject, *body, *encrypt, *confirmed);
  if (!out) return out.error();
  if (!out->warning.empty()) return json::object{{"warn", out->warning}, {"error", out->message}};
  return json::object{{"body", out->text}};
}

}  // namespace corvane::app
