/*
 * Rewrites text leaves with overlong lines as quoted-printable and copies the rest of the message
 * byte for byte. EncodeLongLines walks the leaves that ListLeaves finds, skips those it must not
 * touch, and asks HasLongLine about the content of the others. For a leaf that needs it,
 * QuotedHeader produces the changed header and EncodeQuotedPrintable the changed body. The offset
 * `copied` ties the pieces together: it marks how much of the original is already in the output.
 */
#include "app/outgoing/long_lines.h"

#include <cstring>
#include <vector>

#include "app/outgoing/mime_walk.h"
#include "app/outgoing/parts_manifest.h"
#include "base/ascii.h"
#include "base/text.h"

namespace corvane::app {
namespace {

constexpr size_t kQuotedLineChars = 76;  // RFC 2045 section 6.7, rule 5

// These encodings leave the content bytes as they are, so the raw content can be encoded directly.
// Content under another encoding would first have to be decoded.
bool IdentityEncoding(std::string_view encoding) {
  const std::string e = ASCIILower(TrimSpace(encoding));
  return e.empty() || e == "7bit" || e == "8bit" || e == "binary";
}

// The header block `header` (ending with its empty line) with its Content-Transfer-Encoding
// fields replaced by quoted-printable; with `top`, MIME-Version added when it has none.
std::string QuotedHeader(std::string_view header, bool top) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < header.size();) {
    const size_t lf = header.find('\n', pos);
    const size_t next = lf == std::string_view::npos ? header.size() : lf + 1;
    lines.push_back(header.substr(pos, next - pos));
    pos = next;
  }
  const std::string_view eol = header.ends_with("\r\n") ? "\r\n" : "\n";
  std::string out;
  out.reserve(header.size() + 64);
  bool dropping = false;
  bool has_version = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {  // the last line is the empty one
    const std::string_view line = lines[i];
    // A folded field is dropped or kept as a whole: continuation lines share the fate of the line
    // that began the field.
    const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (continuation) {
      if (!dropping) out.append(line);
      continue;
    }
    dropping = StartsWithFold(line, "content-transfer-encoding:");
    if (StartsWithFold(line, "mime-version:")) has_version = true;
    if (!dropping) out.append(line);
  }
  if (top && !has_version) out.append("MIME-Version: 1.0").append(eol);
  out.append("Content-Transfer-Encoding: quoted-printable").append(eol);
  // The empty line goes back last, since new fields after it would become body text.
  if (!lines.empty()) out.append(lines.back());
  return out;
}

}  // namespace

bool HasLongLine(std::string_view content) {
  const char* const p = content.data();
  const size_t n = content.size();
  size_t pos = 0;  // where a line begins
  // The loop keeps `pos` at the start of a line. A remainder of at most 998 bytes cannot hold a
  // long line, and a longer one has the 999 bytes that memrchr reads.
  while (n - pos > kMaxTransportLine) {
    // Every line that ends within the next kMaxTransportLine + 1 bytes is short enough: go past
    // the last of them at once rather than line by line.
    if (const void* last = memrchr(p + pos, '\n', kMaxTransportLine + 1)) {
      pos = static_cast<size_t>(static_cast<const char*>(last) - p) + 1;
      continue;
    }
    // None: the line is too long unless a CR right before its LF is what passes the limit.
    const size_t lf = content.find('\n', pos);
    if (lf == std::string_view::npos) return true;
    // With no LF in the first 999 bytes, one at offset 999 after a CR still ends a line of exactly
    // 998 and passes. The LF lies beyond `pos`, so reading the byte before it is in range.
    const size_t len = lf - pos - (content[lf - 1] == '\r' ? 1 : 0);
    if (len > kMaxTransportLine) return true;
    pos = lf + 1;
  }
  return false;
}

std::string EncodeQuotedPrintable(std::string_view content, std::string_view eol) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(content.size() + content.size() / 8 + 16);
  size_t pos = 0;
  // Content that ends in LF leaves an empty last line, which adds nothing to the output, so no
  // line break is invented.
  while (pos <= content.size()) {
    size_t lf = content.find('\n', pos);
    const bool last = lf == std::string_view::npos;
    if (last) lf = content.size();
    std::string_view line = content.substr(pos, lf - pos);
    std::string_view hard_break = last ? std::string_view() : std::string_view("\n");
    // Just the CR next to the LF belongs to the break; another CR in the line is encoded as "=0D".
    if (!last && line.ends_with('\r')) {
      line.remove_suffix(1);
      hard_break = "\r\n";
    }
    size_t column = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const bool at_end = i + 1 == line.size();
      // A blank at the end of a line is encoded because trailing blanks may be stripped on the
      // way. One before a soft break is protected by the "=" after it.
      const bool literal =
          (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_end);
      const size_t width = literal ? 1 : 3;
      // Room for the soft break's "=" unless this is the line's last character.
      const size_t room = at_end ? kQuotedLineChars : kQuotedLineChars - 1;
      if (column + width > room) {
        out.push_back('=');
        out.append(eol);
        column = 0;
      }
      if (literal) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('=');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
      }
      column += width;
    }
    out.append(hard_break);
    if (last) break;
    pos = lf + 1;
  }
  return out;
}

std::optional<std::string> EncodeLongLines(std::string_view message) {
  const LeafList leaves = ListLeaves(message, WholeMessageLimits());
  std::string out;
  size_t copied = 0;  // message bytes before this offset are in `out`
  bool changed = false;
  for (const LeafSpan& leaf : leaves.leaves) {
    if (!leaf.in_message || !leaf.type.starts_with("text/") || !IdentityEncoding(leaf.encoding))
      continue;
    bool signed_or_sealed = false;
    for (const std::string& c : leaf.containers)
      if (c == "multipart/signed" || c == "multipart/encrypted") signed_or_sealed = true;
    // Re-encoding a signed part would change the bytes its signature covers. A leaf with no header
    // of its own has nowhere to declare the new encoding.
    if (signed_or_sealed || leaf.begin <= leaf.header_begin || leaf.begin < copied) continue;
    const std::string_view content = leaf.Content(message);
    if (!HasLongLine(content)) continue;
    const std::string_view header = leaf.Header(message);
    const size_t lf = content.find('\n');
    // Soft breaks follow the content's first line break, or the header's ending when the content
    // has none.
    const std::string_view eol =
        lf != std::string_view::npos && lf > 0 && content[lf - 1] == '\r' ? "\r\n"
        : lf != std::string_view::npos                                     ? "\n"
        : header.ends_with("\r\n")                                         ? "\r\n"
                                                                           : "\n";
    if (!changed) out.reserve(message.size() + message.size() / 8 + 256);
    // Whatever lies between the last rewritten leaf and this header, such as boundaries and
    // untouched parts, is copied verbatim.
    out.append(message.substr(copied, leaf.header_begin - copied));
    out.append(QuotedHeader(header, leaf.depth == 0));
    out.append(EncodeQuotedPrintable(content, eol));
    copied = leaf.end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(message.substr(copied));
  return out;
}

}  // namespace corvane::app
