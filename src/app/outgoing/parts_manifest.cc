#include "app/outgoing/parts_manifest.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "app/outgoing/mime_bytes.h"
#include "app/outgoing/transfer_encoding.h"
#include "base/encoding.h"
#include "crypto/crypto.h"

namespace corvane::app {
namespace {

constexpr std::string_view kNoName = "(no name)";
constexpr std::string_view kNone = " none";
// The proxy's message limit, with room for the header: every part it accepts is walked.
constexpr size_t kWholeMessageBytes = 41943040;

std::string EscapeName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // "=" too: in a quoted-printable text it would start an escape of its own.
    if (c < 0x20 || c > 0x7E || c == '%' || c == '|' || c == '=') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::optional<std::string> UnescapeName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = mime::HexValue(text[i + 1]), lo = mime::HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool LowerHex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "12345 bytes" and friends: digits only, no sign, no leading zero but for 0 itself.
std::optional<size_t> ParseSize(std::string_view s) {
  if (s.empty() || s.size() > 12 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  size_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

// One entry line after its number: "name | type | N bytes | sha256:hex".
std::optional<PartEntry> ParseEntry(std::string_view line) {
  // The name is escaped, so the last three separators are the entry's own.
  const size_t h = line.rfind(" | sha256:");
  if (h == std::string_view::npos) return std::nullopt;
  const std::string_view hash = line.substr(h + 10);
  const std::string_view rest = line.substr(0, h);
  const size_t s = rest.rfind(" | ");
  if (s == std::string_view::npos) return std::nullopt;
  std::string_view size = rest.substr(s + 3);
  if (!size.ends_with(" bytes")) return std::nullopt;
  size.remove_suffix(6);
  const std::string_view front = rest.substr(0, s);
  const size_t t = front.rfind(" | ");
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view type = front.substr(t + 3);
  const std::string_view name = front.substr(0, t);
  if (!LowerHex(hash) || type.empty() || type.find(' ') != std::string_view::npos ||
      name.find(" | ") != std::string_view::npos)
    return std::nullopt;
  auto n = ParseSize(size);
  if (!n) return std::nullopt;
  PartEntry e;
  if (name != kNoName) {
    auto unescaped = UnescapeName(name);
    if (!unescaped || unescaped->empty()) return std::nullopt;
    e.name = std::move(*unescaped);
  }
  auto unescaped_type = UnescapeName(type);
  if (!unescaped_type) return std::nullopt;
  e.type = std::move(*unescaped_type);
  e.size = *n;
  e.sha256 = std::string(hash);
  return e;
}

std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = eol + 1;
  }
  return out;
}

}  // namespace

std::string PartEntry::Line() const {
  return (name.empty() ? std::string(kNoName) : EscapeName(name)) + " | " + EscapeName(type) +
         " | " + std::to_string(size) + " bytes | sha256:" + sha256;
}

std::string PartEntry::Label() const {
  if (!name.empty()) return EscapeName(name);
  if (type == "text/html") return "the HTML version";
  return "a part of type " + type;
}

namespace {

// The canonical form of a text, given to `emit` in pieces: every line end one LF, blanks at the
// end of each line and line ends at the end of the text left out.
template <typename Emit>
void CanonicalLines(std::string_view d, Emit&& emit) {
  size_t line_ends = 0;  // not written until text follows them
  const size_t n = d.size();
  for (size_t i = 0; i < n;) {
    size_t e = i;
    while (e < n && d[e] != '\r' && d[e] != '\n') ++e;
    size_t end = e;
    while (end > i && mime::IsWSP(d[end - 1])) --end;
    if (end > i) {
      for (; line_ends > 0; --line_ends) emit(std::string_view("\n"));
      emit(d.substr(i, end - i));
    }
    if (e == n) break;
    ++line_ends;
    i = e + (d[e] == '\r' && e + 1 < n && d[e + 1] == '\n' ? 2 : 1);
  }
}

// Calls `use` with the leaf's canonical content in pieces; a text in an identity encoding is read
// where it stands, with no copy of it.
template <typename Use>
void WithCanonical(std::string_view encoding, std::string_view content, Use&& use) {
  const std::optional<std::string> decoded = UndoTransfer(encoding, content);
  const std::string_view data = decoded ? std::string_view(*decoded) : content;
  if (mime::NameKey(encoding) == "base64") {
    use(data);
    return;
  }
  CanonicalLines(data, use);
}

}  // namespace

std::string CanonicalPartContent(std::string_view encoding, std::string_view content) {
  std::string out;
  WithCanonical(encoding, content, [&](std::string_view piece) { out.append(piece); });
  return out;
}

PartEntry EntryOf(const LeafSpan& leaf, std::string_view message) {
  // Hashed through a small buffer: a text's lines are short, and a hash call per line costs more
  // than the hashing.
  crypto::SHA256Stream h;
  size_t size = 0;
  char buf[16 * 1024];
  size_t used = 0;
  WithCanonical(leaf.encoding, leaf.Content(message), [&](std::string_view piece) {
    size += piece.size();
    if (used + piece.size() > sizeof buf) {
      h.Update(AsBytes(std::string_view(buf, used)));
      used = 0;
    }
    if (piece.size() >= sizeof buf) {
      h.Update(AsBytes(piece));
      return;
    }
    std::memcpy(buf + used, piece.data(), piece.size());
    used += piece.size();
  });
  h.Update(AsBytes(std::string_view(buf, used)));
  PartEntry e;
  e.name = leaf.filename;
  e.type = leaf.type;
  e.size = size;
  e.sha256 = HexEncode(h.Final());
  return e;
}

std::string RenderManifest(const std::vector<PartEntry>& entries, std::string_view eol) {
  std::string out(kPartsHeading);
  if (entries.empty()) return out.append(kNone).append(eol);
  out.append(eol);
  for (size_t i = 0; i < entries.size(); ++i)
    out.append(std::to_string(i + 1)).append(". ").append(entries[i].Line()).append(eol);
  return out;
}

bool MentionsManifest(std::string_view text) {
  return text.find(kPartsMarker) != std::string_view::npos;
}

std::optional<std::vector<PartEntry>> ParseManifest(std::string_view text) {
  const size_t at = text.rfind(kPartsHeading);
  if (at == std::string_view::npos) return std::nullopt;
  // The heading starts a line.
  if (at > 0 && text[at - 1] != '\n') return std::nullopt;
  const std::vector<std::string_view> lines = LinesOf(text.substr(at + kPartsHeading.size()));
  std::vector<PartEntry> out;
  if (!lines.empty() && lines[0] == kNone) return out;
  if (lines.empty() || !lines[0].empty()) return std::nullopt;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string number = std::to_string(out.size() + 1) + ". ";
    if (!line.starts_with(number)) break;  // the block ends: the footer or the end follows
    auto e = ParseEntry(line.substr(number.size()));
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

PartsComparison CompareParts(const std::vector<PartEntry>& signed_parts,
                             const std::vector<PartEntry>& received) {
  PartsComparison out;
  auto same = [](const PartEntry& a, const PartEntry& b) { return a.Line() == b.Line(); };
  const size_t n = std::min(signed_parts.size(), received.size());
  for (size_t i = 0; i < n; ++i) {
    const PartEntry& want = signed_parts[i];
    const PartEntry& got = received[i];
    if (same(want, got)) continue;
    out.match = false;
    // The same bytes elsewhere among the signed parts: moved, not changed.
    for (size_t j = 0; j < signed_parts.size(); ++j) {
      if (j != i && same(signed_parts[j], got)) {
        out.part = got.Label();
        out.detail = "The parts of this message are not in the order the sender signed: " +
                     got.Label() + " was moved.";
        return out;
      }
    }
    if (want.sha256 == got.sha256 && want.size == got.size && want.type == got.type) {
      out.part = got.Label();
      out.detail = "The attachment the sender signed as " + want.Label() +
                   " was renamed to " + got.Label() + ".";
      return out;
    }
    out.part = want.Label();
    out.detail = "The attachment " + want.Label() + " does NOT match what the sender signed.";
    if (want.type == "text/html" && want.name.empty())
      out.detail = "The HTML version of this message does NOT match what the sender signed.";
    return out;
  }
  if (received.size() > signed_parts.size()) {
    out.match = false;
    out.part = received[n].Label();
    out.detail = "The part " + out.part + " was added after the message was signed.";
  } else if (signed_parts.size() > received.size()) {
    out.match = false;
    out.part = signed_parts[n].Label();
    out.detail = "The part " + out.part + ", which the sender signed, is missing.";
  }
  return out;
}

std::vector<LeafSpan> OtherLeaves(const LeafList& leaves, size_t text_begin) {
  std::vector<LeafSpan> out;
  for (const LeafSpan& l : leaves.leaves)
    if (!(l.in_message && l.begin == text_begin)) out.push_back(l);
  return out;
}

WalkLimits WholeMessageLimits() {
  WalkLimits l;
  l.max_bytes = kWholeMessageBytes;
  l.max_depth = 5;  // as deep as the reader looks for the text
  l.max_leaves = 1000;
  return l;
}

}  // namespace corvane::app
