#include "app/outgoing/mime_rewrite.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <set>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/devices.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/core/status_notes.h"
#include "app/outgoing/gmime_ptr.h"
#include "app/outgoing/long_lines.h"
#include "app/outgoing/parts_manifest.h"
#include "app/outgoing/protect_text.h"
#include "base/ascii.h"
#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "mail/envelope.h"
#include "net/encoded_words.h"
#include "protect/attestation.h"
#include "protect/email.h"

namespace corvane::app {
namespace {

constexpr char kCouldNotParse[] = "could not parse the message: ";
// Kept in front of a message wrapped whole, beside its header: the boundaries, the first part's
// fields, the introduction with its manifest of a few parts, and the footer.
constexpr size_t kWrapRoom = 16 * 1024;
constexpr char kNoHeaderEnd[] = "could not find the end of the headers";
constexpr char kNothingToSign[] = "this message has no plain-text part to sign";
constexpr char kNoBoundary[] = "multipart message without a boundary";
constexpr char kBoundaryMissing[] = "multipart boundary not found in the body";
constexpr char kNoSafePart[] = "no plain-text part that can be signed safely";
constexpr char kInsideSigned[] =
    "the message carries a signature of its own (multipart/signed), which a signature footer "
    "would break";
constexpr char kInsideEncrypted[] =
    "the message is already encrypted (multipart/encrypted), so no signature footer can be added";
constexpr char kEncodedContainer[] =
    "the text part lies inside an encoded multipart part, so no signature footer can be added";
constexpr char kBadBase64[] =
    "the text part's base64 does not decode, so no signature footer can be added to it";
constexpr char kBeyondLimit[] =
    "the text part reaches past the first 16 MiB of the message, where the recipient would not "
    "read the signature footer";
constexpr size_t kBase64LineChars = 76;  // RFC 2045 section 6.8
constexpr char kWrappedIntro[] =
    "The sender's Corvane signed this message and each of its parts listed below.";

// Whether the text is empty once trimmed of Unicode white space (as TrimSpace judges it),
// without copying what may be megabytes of text.
bool BlankText(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++i;
        continue;
      }
      return false;
    }
    // Every white-space character beyond ASCII is a valid two- or three-byte sequence.
    const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || i + len > text.size()) return false;
    char32_t cp = c & (len == 2 ? 0x1F : 0x0F);
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < (len == 2 ? 0x80u : 0x800u) || !IsUnicodeSpace(cp)) return false;
    i += len;
  }
  return true;
}

std::string_view TrimBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

std::string FooterCRLF(std::string_view id) {
  std::string f = "\r\n--\r\n";
  f.append(protect::kSignaturePrefix);
  f.append(id);
  f.append("\r\n");
  return f;
}

// ReadableText of a sealed message (the rewritten header, then the armoured block), without
// copying the block: when the header reads back as one plain UTF-8 part without a transfer
// encoding, the readable text is the block itself (all of it), returned as a view into
// `message`; anything else takes the general reader, whose text is kept in `owned`. The
// block is ASCII (the armour lines and base64), so valid UTF-8 without a look.
std::string_view SealedReadable(std::string_view message, size_t header_size, std::string& owned) {
  auto parsed = ParseHeaderBlock(message.substr(0, header_size));
  if (parsed && parsed->second == header_size &&
      parsed->first.Find("Content-Transfer-Encoding") == nullptr) {
    const std::string* ct = parsed->first.Find("Content-Type");
    // All of it: a message sealed whole may pass the 16 MiB a reader of text takes, and its
    // reader reads a sealed body to the end (text is sealed only when it fits).
    const std::string_view body = message.substr(header_size);
    if (ct != nullptr && *ct == kSealedContentType) return body;
  }
  owned = ReadableText(message);
  return owned;
}

// The lines of `text` split at LF, each keeping its CR.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
}

// The canonical addresses of an address-list header value; nothing when it does not parse.
void AddressesOf(const std::string* value, std::set<std::string>& out) {
  if (value == nullptr) return;
  for (const std::string& addr : MailboxAddresses(*value))
    out.insert(protect::NormalizeEmail(addr));
}

// The line break that a part's content uses; CR LF when it has none of its own.
std::string_view LineBreakOf(std::string_view content) {
  const size_t lf = content.find('\n');
  if (lf == std::string_view::npos) return "\r\n";
  return lf > 0 && content[lf - 1] == '\r' ? "\r\n" : "\n";
}

// Text that cannot take ASCII bytes appended as text.
bool WideCharset(std::string_view charset) {
  const std::string key = ASCIILower(TrimSpace(charset));
  return key.starts_with("utf-16") || key.starts_with("utf-32") || key.starts_with("ucs-2") ||
         key.starts_with("ucs-4") || key == "unicode";
}

// How the footer goes into the text part: the part's content [begin, after) of `text` is
// replaced by `kept` followed by the footer, or for base64 by the encoding of `decoded` followed
// by the footer.
struct FooterPlan {
  size_t begin = 0;
  size_t after = 0;
  bool base64 = false;
  std::string_view kept;  // the content, its trailing line breaks removed (a view into `text`)
  std::string_view extra;  // a line break that ends a trailing soft line break first
  std::string decoded;     // base64: the decoded content, its trailing line breaks removed
  std::string_view eol;    // base64: the break of its lines
  std::string addition;    // what goes between the text and the footer (the parts manifest)
};

size_t Base64Size(size_t bytes, size_t eol) {
  const size_t chars = (bytes + 2) / 3 * 4;
  return chars + (chars + kBase64LineChars - 1) / kBase64LineChars * eol;
}

void ApplyFooter(std::string_view text, const FooterPlan& plan, std::string_view id,
                 std::string& out);

// A boundary that occurs nowhere in `message`.
std::string NewBoundary(std::string_view message) {
  for (;;) {
    Bytes random(12, 0);
    (void)crypto::RandomBytes(random.data(), random.size());
    std::string b = "=_cvn_" + HexEncode(random);
    if (message.find(b) == std::string_view::npos) return b;
  }
}

// Where and how the signature footer goes into `part` of `text` (a whole message, or a body at
// `body_at`), so that the part's reader finds it and nothing else changes.
Result<FooterPlan> PlanFooter(std::string_view text, const TextPart& part, size_t body_at,
                              std::string_view addition = "") {
  for (const std::string& c : part.containers) {
    if (c == "multipart/signed") return Error(ErrorKind::kUnsupported, kInsideSigned);
    if (c == "multipart/encrypted") return Error(ErrorKind::kUnsupported, kInsideEncrypted);
  }
  if (!part.in_message) return Error(kEncodedContainer);
  // A part of a longer multipart is fine while it ends within what the reader reads.
  if (part.cut && part.top) return Error(kBeyondLimit);
  FooterPlan plan;
  plan.addition = std::string(addition);
  plan.begin = part.begin;
  plan.after = part.after;
  const std::string_view content = text.substr(part.begin, part.end - part.begin);
  const std::string encoding = ASCIILower(TrimSpace(part.encoding));
  const size_t footer_size = FooterCRLF(std::string(64, '0')).size() + addition.size();
  size_t grown = 0;  // the size of the new content
  if (encoding == "base64") {
    if (WideCharset(part.charset))
      return Error("the text part is in " + part.charset +
                   ", to which a signature footer cannot be added");
    std::string compact;
    compact.reserve(content.size());
    for (const char c : content)
      if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
    auto decoded = Base64Decode(compact);
    if (!decoded.ok()) return Error(kBadBase64);
    plan.base64 = true;
    plan.decoded = std::string(TrimBreaks(AsString(*decoded)));
    plan.eol = LineBreakOf(content);
    grown = Base64Size(plan.decoded.size() + footer_size, plan.eol.size());
  } else {
    if (WideCharset(part.charset))
      return Error("the text part is in " + part.charset +
                   ", to which a signature footer cannot be added");
    plan.kept = TrimBreaks(content);
    if (encoding == "quoted-printable") {
      // A soft line break at the very end would join the footer's first line to the text.
      std::string_view last = plan.kept;
      while (!last.empty() && IsWSP(last.back())) last.remove_suffix(1);
      if (last.ends_with('=')) plan.extra = LineBreakOf(content);
    }
    grown = plan.kept.size() + plan.extra.size() + footer_size;
  }
  // Text that the reader converts from another charset is read back with the footer, the way
  // the recipient will: the converter must give the same text and the footer after it.
  if (!DirectCharset(part.charset)) {
    const std::string probe = FooterCRLF(std::string(64, '0'));
    std::string trial;
    if (plan.base64) {
      FooterPlan copy = plan;
      copy.begin = 0;
      copy.after = content.size();
      ApplyFooter(content, copy, std::string(64, '0'), trial);
    } else {
      trial.append(plan.kept).append(plan.extra).append(plan.addition).append(probe);
    }
    const std::string read = TextOfContent(part, trial);
    if (read.find(std::string(protect::kSignaturePrefix) + std::string(64, '0')) ==
            std::string::npos ||
        protect::CanonicalBody(read) != protect::CanonicalBody(part.Text(text)))
      return Error("the text part is in " + part.charset +
                   ", to which a signature footer cannot be added");
  }
  // The reader must still see the part end: the new content and the delimiter line after it.
  size_t delimiter_line = 0;
  if (plan.after < text.size()) {
    const size_t lf = text.find('\n', plan.after);
    delimiter_line = (lf == std::string_view::npos ? text.size() : lf + 1) - plan.after;
  }
  if (plan.begin - body_at + grown + delimiter_line > kMaxBodyBytes) return Error(kBeyondLimit);
  return plan;
}

// `text` with the footer placed as planned, appended to `out`.
void ApplyFooter(std::string_view text, const FooterPlan& plan, std::string_view id,
                 std::string& out) {
  const std::string footer = FooterCRLF(id);
  out.reserve(out.size() + text.size() + footer.size() + plan.decoded.size() / 3 + 16);
  out.append(text.substr(0, plan.begin));
  if (plan.base64) {
    std::string plain = plan.decoded;
    plain.append(plan.addition);
    plain.append(footer);
    const std::string encoded = Base64Encode(AsBytes(plain));
    for (size_t i = 0; i < encoded.size(); i += kBase64LineChars)
      out.append(std::string_view(encoded).substr(i, kBase64LineChars)).append(plan.eol);
  } else {
    out.append(plan.kept);
    out.append(plan.extra);
    out.append(plan.addition);
    out.append(footer);
  }
  out.append(text.substr(plan.after));
}

// SealedEntity(header, body) without its body: the marker line and the entity's header part,
// which the body follows as it stands in the message.
std::string SealedEntityHead(std::string_view header, std::string_view body) {
  const std::string fields = EntityOf(header, "");
  const ByteView pieces[] = {AsBytes(fields), AsBytes(body)};
  std::string out(kEntityMarker);
  out.append(" sha256:").append(HexEncode(crypto::SHA256Pieces(pieces)));
  out.append("\n").append(fields);
  return out;
}

}  // namespace

ptrdiff_t HeaderLength(std::string_view message) {
  const size_t end = HeaderBlockEnd(message);
  return end == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(end);
}

std::string MediatypeOf(std::string_view header, std::string_view fallback) {
  for (std::string_view line : SplitLines(header)) {
    if (!StartsWithFold(line, "content-type:")) continue;
    const std::string rest = TrimSpace(line.substr(13));
    if (auto mt = ParseMediaType(rest); mt && !mt->type.empty()) return mt->type;
  }
  return std::string(fallback);
}

std::string RewriteContentType(std::string_view header, std::string_view new_type) {
  const std::string replacement = "Content-Type: " + std::string(new_type) + "\r";
  const std::vector<std::string_view> lines = SplitLines(header);
  std::vector<std::string_view> kept;
  kept.reserve(lines.size() + 1);
  bool replaced = false;
  bool dropping = false;  // the field above was replaced or removed
  bool any_kept = false;
  for (std::string_view line : lines) {
    if (!line.empty() && IsWSP(line.front())) {
      if (dropping || !any_kept) continue;
      kept.push_back(line);
      continue;
    }
    if (StartsWithFold(line, "content-type:")) {
      kept.push_back(replacement);
      replaced = true;
      dropping = true;
      any_kept = true;
      continue;
    }
    if (StartsWithFold(line, "content-transfer-encoding:") ||
        StartsWithFold(line, "content-disposition:")) {
      dropping = true;
      continue;
    }
    kept.push_back(line);
    dropping = false;
    any_kept = true;
  }
  if (!replaced) {
    // The block ends "...LF <empty line> LF": the split leaves the empty line second to last.
    size_t at = kept.size() >= 2 ? kept.size() - 2 : 0;
    kept.insert(kept.begin() + static_cast<ptrdiff_t>(at), replacement);
  }
  std::string out;
  out.reserve(header.size() + replacement.size() + 1);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(kept[i]);
  }
  return out;
}

Sealable SealableText(std::string_view media_type, const HeaderParams& params,
                      std::string_view body, std::string_view transfer_encoding) {
  Sealable out;
  if (!media_type.starts_with("multipart/")) {
    if (media_type.empty() || media_type.starts_with("text/")) {
      out.sealable = true;
      const std::string charset = params.Get("charset");
      if (DisplaysAsIs(transfer_encoding, charset, body)) {
        out.span = body;
        out.in_body = true;
      } else {
        out.text = DisplayText(transfer_encoding, charset, body);
      }
      return out;
    }
    out.reason =
        "the message body is " + std::string(media_type) + ", which cannot be sealed as text";
    return out;
  }
  if (media_type != "multipart/alternative") {
    out.reason =
        "the message is " + std::string(media_type) + ", so sealing it would drop its other parts";
    return out;
  }
  MultipartReader reader(body, params.Get("boundary"));
  bool have_plain = false;
  while (true) {
    auto next = reader.Next();
    if (!next.ok() || !next->has_value()) break;
    const MIMEPart& part = **next;
    if (const std::string* cd = part.headers.Find("Content-Disposition")) {
      auto d = ParseDisposition(*cd);
      if (d && d->disposition == "attachment") {
        out.reason = "the message has an attachment, which sealing would drop";
        out.text.clear();
        return out;
      }
    }
    std::string type = "text/plain";
    if (const std::string* ct = part.headers.Find("Content-Type")) {
      if (auto mt = ParseMediaType(*ct)) type = mt->type;
    }
    if (!type.starts_with("text/")) {
      out.reason = "the message contains a " + type + " part, which sealing would drop";
      out.text.clear();
      return out;
    }
    if (type != "text/plain" || have_plain) continue;
    have_plain = true;
    if (part.raw.size() > kMaxBodyBytes) {
      out.reason = "the text part could not be read";
      return out;
    }
  }
  // The text sealed is that of the part the reader takes: with no attachment and only text
  // parts, the first plain one.
  if (have_plain) {
    TextPart text = FindTextPartInBody(media_type, params, body, "");
    if (text.found) out.text = DisplayTextOf(std::move(text), body);
  }
  if (out.text.empty()) {
    out.reason = "the message has no plain-text part to seal";
    return out;
  }
  out.sealable = true;
  return out;
}

Result<std::string> AppendFooterToText(std::string_view media_type, const HeaderParams& params,
                                       std::string_view body, std::string_view id,
                                       std::string_view transfer_encoding) {
  if (id.empty()) return std::string(body);
  TextPart part;
  if (media_type.starts_with("multipart/")) {
    const std::string boundary = params.Get("boundary");
    if (boundary.empty()) return Error(kNoBoundary);
    if (body.find("--" + boundary) == std::string_view::npos) return Error(kBoundaryMissing);
    part = FindTextPartInBody(media_type, params, body, transfer_encoding);
    if (!part.found) return Error(kNoSafePart);
  } else {
    // Any single part takes the footer at its end, in its transfer encoding.
    part.found = true;
    part.end = part.after = std::min(body.size(), kMaxBodyBytes);
    part.cut = body.size() > kMaxBodyBytes;
    part.encoding = std::string(transfer_encoding);
    part.charset = params.Get("charset");
    part.text = TextOfContent(part, part.content(body));
  }
  auto plan = PlanFooter(body, part, 0);
  if (!plan) return plan.error();
  std::string out;
  ApplyFooter(body, *plan, id, out);
  return out;
}

std::vector<std::string> ListedRecipients(const HeaderMap& header,
                                          const std::vector<std::string>& recipients) {
  std::set<std::string> listed;
  AddressesOf(header.Find("To"), listed);
  AddressesOf(header.Find("Cc"), listed);
  std::vector<std::string> out;
  for (const auto& r : recipients) {
    std::string a = protect::NormalizeEmail(AddressOnly(r));
    if (listed.count(a) > 0) out.push_back(std::move(a));
  }
  return out;
}

std::string AddressOnly(std::string_view address) {
  std::string_view inner = address;
  if (size_t open = address.rfind('<'); open != std::string_view::npos) {
    if (size_t close = address.find('>', open + 1); close != std::string_view::npos)
      inner = address.substr(open + 1, close - open - 1);
  }
  return ToLowerSimple(TrimSpace(inner));
}

bool WouldSeal(App& app, const std::vector<std::string>& recipients) {
  if (!app.encrypt_when_possible || recipients.empty()) return false;
  bool readers = false;
  for (const auto& r : recipients) {
    auto remote = app.network().identity(protect::NormalizeEmail(AddressOnly(r)), /*fresh=*/false);
    if (!remote || !remote->found || remote->key_changed) return false;
    readers = readers || !remote->readers().empty();
  }
  return readers;
}

Result<RawProtected> ProtectRaw(App& app, std::string_view message,
                                const std::vector<std::string>& recipients,
                                const std::function<void(std::string_view)>* sink,
                                const KnownBodyHash* known) {
  const std::string_view as_given = message;
  auto cur = app.identity().current();
  if (!cur) return cur.error();
  const Keys& keys = *cur->keys;

  // Servers fold lines longer than they carry, which would change what was signed: such text
  // goes out quoted-printable, and everything below signs and seals what is sent.
  std::string reencoded;
  if (auto quoted = EncodeLongLines(message)) {
    reencoded = std::move(*quoted);
    message = reencoded;
  }

  auto parsed = ParseHeaderBlock(message);
  if (!parsed) return Error(std::string(kCouldNotParse) + "malformed header line");
  const HeaderMap& headers = parsed->first;

  if (HeaderLength(message) <= 0) return Error(kNoHeaderEnd);
  // The header block ends at its first empty line, whatever line breaks the body uses later.
  const size_t b = parsed->second;
  const std::string_view header = message.substr(0, b);
  const std::string_view body = message.substr(b);
  const bool crlf = header.ends_with("\r\n\r\n");

  const std::string* content_type = headers.Find("Content-Type");
  MediaType parsed_type;
  if (content_type != nullptr) {
    if (auto mt = ParseMediaType(*content_type)) parsed_type = std::move(*mt);
  }
  // Attested as the recipient's mail program shows it and the watcher reads it.
  const std::string subject = net::DecodeEnvelopeSubject(headers.Get("Subject"));

  // Every recipient must have a published key that did not change.
  std::vector<mail::Reader> readers;
  bool every_recipient = true;
  std::string not_encrypted;  // why not, once known
  std::string text_only;      // why the other parts were not signed, when they were not
  Familiar* store = app.stores().familiar();
  for (const auto& r : recipients) {
    const std::string address = protect::NormalizeEmail(AddressOnly(r));
    // Every recipient counts as a correspondent; the look-ups stop at the first without one.
    if (store != nullptr) store->Record(address, /*outgoing=*/true);
    if (!every_recipient) continue;
    auto remote = app.network().identity(address, /*fresh=*/false);
    if (!remote || !remote->found || remote->key_changed) {
      every_recipient = false;
      not_encrypted = !remote         ? "the key of " + address + " could not be looked up"
                      : remote->found ? address + " has a new key that is not confirmed yet"
                                      : address + " has no published Corvane key";
      continue;
    }
    for (auto& reader : remote->readers()) readers.push_back(std::move(reader));
  }

  const std::string media_type = content_type != nullptr ? parsed_type.type : "text/plain";
  const std::string_view eol = crlf ? "\r\n" : "\n";
  // Text protected already is neither signed nor sealed again.
  TextPart part = FindTextPart(message, /*in_place=*/true);
  if (std::string why = AlreadyProtected(part.Text(message)); !why.empty()) return Error(why);

  // A message of parts (multipart, HTML, a file) is sealed whole; a plain text as text.
  bool whole = SealsWhole(media_type);
  bool encrypt = false;
  Sealable sealable;
  std::string entity_head;  // what is sealed of a whole message: this, then the body as it stands
  if (every_recipient && !readers.empty() && app.encrypt_when_possible) {
    for (auto& r : app.links().OwnReaders(keys, cur->email)) readers.push_back(std::move(r));
    readers = SealReaders(readers);
    if (!whole) {
      sealable = SealableText(media_type, parsed_type.params, body,
                              headers.Get("Content-Transfer-Encoding"));
      // Sealed, text grows by about 16/9; a text whose block would pass what a reader of sealed
      // text takes of a body (16 MiB) is sealed whole, which this agent reads to the end.
      if (!sealable.sealable || !ArmorFitsReading(sealable.Text().size(), readers, eol)) {
        std::string().swap(sealable.text);
        whole = true;
      }
    }
    if (whole) entity_head = SealedEntityHead(header, body);
    encrypt = true;
    std::string().swap(part.text);  // only the signed form reads it
  }

  // The output is built in place: the new header, the new body, and at the end the footer.
  std::string out_message;
  size_t header_size = 0;
  std::string readable_owned;
  std::string_view readable;
  std::string sealed_hash;  // the body hash, when worked out while sealing
  FooterPlan plan;
  bool wrapped = false;  // signed inside a new multipart/mixed, after a text part of its own
  std::string wrap_boundary, wrap_entity, wrap_text;
  if (encrypt) {
    const std::string new_header = RewriteContentType(header, kSealedContentType);
    // One kind of line break throughout, as the mail program wrote the message.
    out_message.append(new_header);
    // Sealed straight into the message, with room for the footer: no second copy of the
    // envelope is held. Its body hash comes along.
    std::vector<ByteView> plain;
    if (whole)
      plain = {AsBytes(entity_head), AsBytes(body)};
    else
      plain = {AsBytes(sealable.Text())};
    auto hash = AppendSealedArmor(app.network().hasher(), out_message,
                                  std::span<const ByteView>(plain), readers, eol, 512, sink);
    if (!hash) return hash.error();
    std::string().swap(sealable.text);
    header_size = new_header.size();
    readable = SealedReadable(out_message, header_size, readable_owned);
    // The readable text is the block itself unless the header did not read back as it should.
    if (readable.data() == out_message.data() + header_size &&
        readable.size() == out_message.size() - header_size)
      sealed_hash = std::move(*hash);
  } else {
    // Signed, the message is unchanged but for the footer, which goes into the very part the
    // recipient reads, with the manifest of every other part above it. A message without such a
    // part (HTML only, a file only, a text the footer cannot go into) is signed inside a new
    // multipart/mixed whose first part is a text of its own. Inside multipart/signed or
    // multipart/encrypted nothing is published and the reason goes back.
    const LeafList leaves = ListLeaves(message, WholeMessageLimits());
    Result<FooterPlan> planned = Error(kNothingToSign);
    if (!BlankText(part.Text(message))) {
      std::string manifest;
      const std::vector<LeafSpan> others =
          part.in_message ? OtherLeaves(leaves, part.begin) : std::vector<LeafSpan>();
      const std::string_view part_eol =
          part.in_message ? LineBreakOf(message.substr(part.begin, part.end - part.begin))
                          : std::string_view("\r\n");
      if (!leaves.end.complete) {
        // Parts the walk did not reach cannot be listed; the reader is told they are not covered.
        app.notes().NoteProtect("signed the text only: " + leaves.end.problem);
        text_only = "only the text was signed, not its other parts: " + leaves.end.problem;
      } else if (!others.empty()) {
        std::vector<PartEntry> entries;
        for (const LeafSpan& l : others) entries.push_back(EntryOf(l, message));
        manifest = RenderManifest(entries, part_eol);
      } else if (MentionsManifest(part.Text(message))) {
        manifest = RenderManifest({}, part_eol);
      }
      const std::string addition =
          manifest.empty() ? std::string() : std::string(part_eol) + std::string(part_eol) + manifest;
      planned = PlanFooter(message, part, b, addition);
    }
    if (planned) {
      plan = std::move(*planned);
      if (plan.addition.empty()) {
        // A part whose text is its bytes as written is read where it stands, not copied.
        const std::string_view as_written =
            part.in_message ? part.content(message) : std::string_view();
        if (part.in_message && (part.text_in_place || as_written == part.text)) {
          readable = as_written;
          std::string().swap(part.text);
        } else {
          readable_owned = std::move(part.text);
        }
      } else {
        // What the recipient reads is the text with the manifest: read it back from the message
        // as it will go out (the footer does not count in the hash, whatever its identifier).
        std::string trial;
        ApplyFooter(message, plan, std::string(64, '0'), trial);
        readable_owned = ReadableText(trial);
      }
      if (readable.data() == nullptr) readable = readable_owned;
    } else {
      if (planned.error().Is(ErrorKind::kUnsupported)) return planned.error();
      // A message that carries its own signature or encryption keeps its structure intact.
      if (media_type == "multipart/signed") return Error(ErrorKind::kUnsupported, kInsideSigned);
      if (media_type == "multipart/encrypted") return Error(ErrorKind::kUnsupported, kInsideEncrypted);
      // Only blank text: there is nothing to sign.
      const bool all_blank = std::all_of(
          leaves.leaves.begin(), leaves.leaves.end(),
          [&](const LeafSpan& l) { return TrimSpace(l.Content(message)).empty(); });
      if (all_blank) return Error(kNothingToSign);
      // The whole message as one part of a new one, every part of it listed.
      std::string().swap(part.text);  // not read from here on
      wrapped = true;
      // With room for the new message's head and its first part in front, and its end.
      wrap_entity = EntityOf(header, body, header.size() + kWrapRoom);
      const LeafList inner = ListLeaves(wrap_entity, WholeMessageLimits());
      if (!inner.end.complete || inner.leaves.empty()) return planned.error();
      std::vector<PartEntry> entries;
      for (const LeafSpan& l : inner.leaves) entries.push_back(EntryOf(l, wrap_entity));
      wrap_boundary = NewBoundary(message);
      wrap_text = std::string(kWrappedIntro) + std::string(eol) + std::string(eol) +
                  RenderManifest(entries, eol);
      readable_owned = wrap_text;
      readable = readable_owned;
    }
  }
  if (BlankText(readable)) return Error(kNothingToSign);
  const bool hashed_already = known != nullptr && !known->hash.empty() &&
                              known->from <= as_given.size() &&
                              readable.data() == as_given.data() + known->from &&
                              readable.size() == as_given.size() - known->from;
  const std::string body_hash = !sealed_hash.empty() ? std::move(sealed_hash)
                                : hashed_already
                                    ? known->hash
                                    : protect::HashBody(app.network().hasher(), readable);

  std::vector<std::string> attested = ListedRecipients(headers, recipients);
  if (attested.empty()) attested.push_back(protect::NormalizeEmail(cur->email));
  auto attestation =
      PublishAttestation(app, keys, cur->email, attested, subject, body_hash, encrypt);
  if (!attestation) return attestation.error();

  RawProtected out;
  out.mode = encrypt ? kModeEncrypted : kModeSigned;
  if (!encrypt) out.why = not_encrypted;
  if (!text_only.empty()) out.why = out.why.empty() ? text_only : out.why + "; " + text_only;
  if (encrypt) {
    // The sealed body is one plain-text part, already in place: trim it there and add the footer.
    const size_t kept = TrimBreaks(std::string_view(out_message).substr(header_size)).size();
    out_message.resize(header_size + kept);
    out_message.append(FooterCRLF(attestation->id));
  } else if (wrapped) {
    // Everything before the entity goes in front of it, in the room it was made with, so the
    // message is not held twice.
    std::string head =
        RewriteContentType(header, "multipart/mixed; boundary=\"" + wrap_boundary + "\"");
    const std::string dash = "--" + wrap_boundary;
    head.append(dash).append(eol);
    head.append("Content-Type: text/plain; charset=us-ascii").append(eol);
    head.append("Content-Transfer-Encoding: 7bit").append(eol).append(eol);
    head.append(TrimBreaks(wrap_text));
    head.append(FooterCRLF(attestation->id));
    head.append(dash).append(eol);
    const bool ends_line = wrap_entity.ends_with('\n');
    std::string().swap(out_message);
    out_message = std::move(wrap_entity);
    out_message.insert(0, head);
    if (!ends_line) out_message.append(eol);
    out_message.append(dash).append("--").append(eol);
  } else {
    ApplyFooter(message, plan, attestation->id, out_message);
  }
  out.message = std::move(out_message);
  return out;
}

std::string EntityOf(std::string_view header, std::string_view body, size_t room) {
  std::string out;
  out.reserve(body.size() + 512 + room);
  bool keep = false;  // the field above is a Content-* field
  for (std::string_view line : SplitLines(header)) {
    const bool continuation = !line.empty() && IsWSP(line.front());
    if (!continuation) keep = StartsWithFold(line, "content-");
    if (keep) out.append(line).push_back('\n');
  }
  // The empty line that ends the block, in the block's own line break.
  out.append(header.ends_with("\r\n\r\n") ? "\r\n" : "\n");
  out.append(body);
  return out;
}

std::string SealedEntity(std::string_view header, std::string_view body) {
  std::string out = SealedEntityHead(header, body);
  out.append(body);
  return out;
}

std::optional<std::string_view> OpenedEntity(std::string_view plain) {
  if (!plain.starts_with(kEntityMarker)) return std::nullopt;
  const std::string_view prefix = " sha256:";
  std::string_view rest = plain.substr(kEntityMarker.size());
  if (!rest.starts_with(prefix) || rest.size() < prefix.size() + 65) return std::nullopt;
  const std::string_view hex = rest.substr(prefix.size(), 64);
  rest.remove_prefix(prefix.size() + 64);
  if (rest.front() != '\n') return std::nullopt;
  rest.remove_prefix(1);
  if (HexEncode(crypto::SHA256(AsBytes(rest))) != hex) return std::nullopt;
  return rest;
}

bool SealsWhole(std::string_view media_type) {
  return media_type.starts_with("multipart/") || media_type == "text/html" ||
         (!media_type.empty() && !media_type.starts_with("text/"));
}

}  // namespace corvane::app
