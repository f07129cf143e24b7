#include "app/incoming/check_raw.h"

#include <algorithm>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/mime_walk.h"
#include "app/outgoing/parts_manifest.h"
#include "base/encoding.h"
#include "base/text.h"
#include "net/encoded_words.h"
#include "protect/extract.h"

namespace corvane::app {
namespace {

bool SubjectFailed(const protect::Verdict& v) {
  for (const auto& s : v.signals)
    if (s.name == "subject" && s.status == protect::kStatusFail) return true;
  return false;
}

// The text of the message signed and matched: its content signal passed and nothing contradicts
// it (a tampered or wrong-key verdict already says all there is to say).
bool TextMatched(const protect::Verdict& v) {
  if (v.outcome == protect::Outcome::kTampered || v.outcome == protect::Outcome::kWrongKey)
    return false;
  for (const auto& s : v.signals)
    if (s.name == "content" && s.status == protect::kStatusPass) return true;
  return false;
}

std::string ExtensionFor(std::string_view type) {
  if (type == "application/pdf") return ".pdf";
  if (type == "image/png") return ".png";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/gif") return ".gif";
  if (type == "text/html") return ".html";
  if (type == "text/plain") return ".txt";
  if (type == "message/rfc822") return ".eml";
  return "";
}

// The HTML version and the files of the parts other than the text.
void ShowParts(const std::vector<LeafSpan>& others, std::string_view message, RawCheckResult& r) {
  bool have_html = false;
  for (size_t i = 0; i < others.size(); ++i) {
    const LeafSpan& l = others[i];
    const std::string_view content = l.Content(message);
    if (!have_html && l.type == "text/html" && l.disposition != "attachment") {
      r.html = DisplayText(l.encoding, l.charset, content);
      have_html = true;
      continue;
    }
    ShownFile f;
    f.name = l.filename.empty() ? "part-" + std::to_string(i + 1) + ExtensionFor(l.type)
                                : SafeFileName(l.filename);
    f.type = l.type;
    f.data = DecodeTransfer(l.encoding, content);
    r.files.push_back(std::move(f));
  }
}

// What the signature says of the parts beyond the text, given the signed list (if any).
protect::PartsFinding FindParts(const std::optional<std::vector<PartEntry>>& manifest,
                                const LeafList& leaves, const std::vector<LeafSpan>& others,
                                std::string_view message) {
  protect::PartsFinding f;
  if (!manifest) {
    if (others.empty() && leaves.end.complete) return f;
    f.kind = protect::PartsFinding::Kind::kUncovered;
    // What the walk could not reach is not covered either.
    if (!leaves.end.complete)
      f.attachments.push_back("parts that could not be read (" + leaves.end.problem + ")");
    for (const LeafSpan& l : others) {
      PartEntry e;
      e.name = l.filename;
      e.type = l.type;
      if (l.type == "text/html" && l.filename.empty()) {
        f.html = true;
      } else {
        f.attachments.push_back(e.Label());
      }
    }
    return f;
  }
  if (!leaves.end.complete) {
    f.kind = protect::PartsFinding::Kind::kDifferent;
    f.detail = "The parts of this message could not all be read (" + leaves.end.problem +
               "), so they cannot be held against what the sender signed.";
    return f;
  }
  std::vector<PartEntry> received;
  for (const LeafSpan& l : others) received.push_back(EntryOf(l, message));
  const PartsComparison cmp = CompareParts(*manifest, received);
  if (!cmp.match) {
    f.kind = protect::PartsFinding::Kind::kDifferent;
    f.detail = cmp.detail;
    return f;
  }
  for (const PartEntry& e : received) f.covered.push_back(e.Label());
  return f;
}

// The received header without its Content-* fields (and their continuation lines).
std::string HeaderWithoutContent(std::string_view header) {
  std::string out;
  bool drop = false;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t eol = header.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? header.size() : eol + 1;
    const std::string_view line = header.substr(pos, next - pos);
    pos = next;
    if (line == "\n" || line == "\r\n") break;  // the empty line: the entity brings its own
    const bool continuation = line.front() == ' ' || line.front() == '\t';
    if (!continuation)
      drop = line.size() >= 8 && ASCIIEqualFold(line.substr(0, 8), "content-");
    if (!drop) out.append(line);
  }
  return out;
}

bool Invisible(char32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF || cp == 0x061C || cp == 0x00AD;
}

// A sealed whole message: the entity restored from the opened envelope, its text, HTML and files
// shown (unless `show_parts` is false), and (when `covered`) its parts named as covered. False
// for sealed text.
bool RestoreEntity(RawCheckResult& r, std::string_view outer_header, bool covered,
                   bool show_parts = true) {
  auto opened = OpenedEntity(r.check.decrypted);
  if (!opened) return false;
  std::string_view entity;
  if (show_parts) {
    r.entity = std::string(*opened);
    r.restored = RestoredMessage(outer_header, r.entity);
    entity = r.entity;
  } else {
    // One copy of the entity, inside the restored message; the opened envelope goes at once.
    const std::string header = RestoredMessage(outer_header, "");
    r.restored.reserve(header.size() + opened->size());
    r.restored.append(header).append(*opened);
    SecureWipe(r.check.decrypted);
    std::string().swap(r.check.decrypted);
    entity = std::string_view(r.restored).substr(header.size());
  }
  const TextPart inner_text = FindTextPart(entity);
  r.text = inner_text.text;
  const LeafList inner = ListLeaves(entity, WholeMessageLimits());
  const std::vector<LeafSpan> others = inner_text.found && inner_text.in_message
                                           ? OtherLeaves(inner, inner_text.begin)
                                           : inner.leaves;
  if (show_parts) ShowParts(others, entity, r);
  if (covered) {
    protect::PartsFinding f;
    for (const LeafSpan& l : others) {
      PartEntry e;
      e.name = l.filename;
      e.type = l.type;
      f.covered.push_back(e.Label());
    }
    protect::ApplyPartsFinding(r.check.verdict, f);
  }
  r.check.decrypted = r.text;
  return true;
}

}  // namespace

std::string RestoredMessage(std::string_view received, std::string_view entity) {
  const size_t end = HeaderBlockEnd(received);
  return HeaderWithoutContent(received.substr(0, end == std::string_view::npos ? 0 : end)) +
         std::string(entity);
}

RawCheckResult ShownOfText(CheckResult check) {
  RawCheckResult r;
  r.check = std::move(check);
  const bool matched = TextMatched(r.check.verdict);
  if (r.check.decrypted.empty() || !RestoreEntity(r, "", matched)) r.text = r.check.decrypted;
  return r;
}

std::string SafeFileName(std::string_view name_in) {
  std::string name = ValidUTF8(name_in) ? std::string(name_in) : RepairUTF8(name_in);
  if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
    name = name.substr(slash + 1);
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    len = std::min(len, name.size() - i);
    char32_t cp = c;
    if (len > 1) {
      cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    }
    const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
    if (!control && !Invisible(cp) && cp != ':') out.append(name, i, len);
    i += len;
  }
  std::string trimmed = TrimSpace(out);
  size_t dots = 0;
  while (dots < trimmed.size() && trimmed[dots] == '.') ++dots;
  trimmed.erase(0, dots);
  if (trimmed.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
    trimmed.resize(cut);
  }
  if (trimmed.empty()) return "attachment";
  return trimmed;
}

RawCheckResult CheckRawMessage(const App& app, const RawCheckInput& in) {
  const std::string_view raw = in.raw.substr(0, std::min(in.raw.size(), kMaxRawCheckBytes));
  RawCheckResult r;
  auto block = ParseHeaderBlock(raw);
  HeaderMap headers;
  size_t body_at = 0;
  if (block) {
    headers = std::move(block->first);
    body_at = block->second;
  }
  std::string from = in.from.empty() ? FirstMailbox(headers.Get("From")) : in.from;
  const std::string raw_subject = headers.Get("Subject");
  const std::string subject =
      in.subject.empty() ? net::DecodeEnvelopeSubject(raw_subject) : in.subject;

  TextPart found;
  TextPart& part =
      in.part && in.raw.size() == raw.size() ? *in.part : (found = FindTextPart(raw));
  std::string text = std::move(part.text);
  // A message sealed whole may be longer than the 16 MiB that the text reader takes: its block is
  // read to the end.
  if (part.found && part.top && part.cut) {
    const size_t begin = text.find(protect::kArmorBegin);
    if (begin != std::string::npos && text.find("-----END CORVANE MESSAGE-----", begin) ==
                                          std::string::npos)
      text = DecodePart(part.encoding, part.charset, raw.substr(part.begin));
  }

  const std::string message_id = in.message_id.empty() ? headers.Get("Message-ID") : in.message_id;
  r.check = CheckLent(app, from, subject, text, in.known, in.readers, message_id);
  // Mail signed before every charset was read carries words in other charsets as written, and
  // mail signed before subjects were attested decoded carries the whole subject as written.
  if (in.subject.empty() && !raw_subject.empty() && SubjectFailed(r.check.verdict)) {
    std::string tried = subject;
    CheckResult failed;
    const CheckResult* last = &r.check;
    for (std::string older : {net::DecodeEnvelopeSubjectLatinOnly(raw_subject), raw_subject}) {
      if (older == tried) continue;
      // The same message once more: the attempt before does not make it a repeat.
      if (!last->first_seen && !last->seen_key.empty() && app.stores().seen() != nullptr)
        app.stores().seen()->Forget(last->seen_key);
      CheckResult again = CheckLent(app, from, older, text, in.known, in.readers, message_id);
      if (!SubjectFailed(again.verdict)) {
        r.check = std::move(again);
        break;
      }
      failed = std::move(again);
      last = &failed;
      tried = std::move(older);
    }
  }

  const bool matched = TextMatched(r.check.verdict);
  if (!r.check.decrypted.empty()) {
    std::string().swap(text);  // the armoured block: not needed any more
    // Sealed: whatever else the received message carries was not sealed.
    const LeafList outer = ListLeaves(raw, WholeMessageLimits());
    const std::vector<LeafSpan> outside =
        part.in_message ? OtherLeaves(outer, part.begin) : std::vector<LeafSpan>();
    if (!RestoreEntity(r, raw.substr(0, body_at), matched && outside.empty(), in.show_parts) &&
        in.show_parts)
      r.text = r.check.decrypted;
    if (matched && !outside.empty())
      protect::ApplyPartsFinding(r.check.verdict, FindParts(std::nullopt, outer, outside, raw));
    return r;
  }

  r.text = std::move(text);
  const LeafList leaves = ListLeaves(raw, WholeMessageLimits());
  const std::vector<LeafSpan> others =
      part.found && part.in_message ? OtherLeaves(leaves, part.begin) : leaves.leaves;
  if (in.show_parts) ShowParts(others, raw, r);
  if (matched) {
    protect::ApplyPartsFinding(r.check.verdict,
                               FindParts(ParseManifest(r.text), leaves, others, raw));
  }
  return r;
}

void AddShown(json::object& answer, const RawCheckResult& r, bool with_files) {
  json::array files;
  for (const ShownFile& f : r.files) {
    json::object o{{"name", f.name}, {"type", f.type}, {"size", f.data.size()}};
    if (with_files) o["data"] = Base64Encode(AsBytes(f.data));
    files.push_back(std::move(o));
  }
  answer["files"] = std::move(files);
  if (!r.html.empty()) answer["html"] = r.html;
}

}  // namespace corvane::app
