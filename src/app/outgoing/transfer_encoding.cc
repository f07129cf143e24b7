/*
 * Undoes the transfer encoding of mail data held in memory. UndoTransfer picks a decoder by the
 * normalised encoding name, and DecodeTransfer falls back to the raw bytes when that gives
 * nothing. Strict and lenient quoted-printable reading share one loop over lines, which clears the
 * output first, so a second pass into the same buffer starts fresh.
 */
#include "app/outgoing/transfer_encoding.h"

#include <algorithm>

#include "app/outgoing/mime_bytes.h"
#include "base/encoding.h"

namespace corvane::app {
namespace {

// Standard base64 with padding; white space has already been removed.
std::optional<std::string> DecodeBase64(std::string_view text) {
  auto decoded = Base64Decode(text);
  if (!decoded.ok()) return std::nullopt;
  return std::string(AsString(*decoded));
}

}  // namespace

// On false, `out` may hold the part decoded so far, so it has meaning only after true.
bool DecodeQuotedPrintable(std::string_view in, size_t limit, std::string& out, bool lenient) {
  out.clear();
  out.reserve(std::min(in.size(), limit));
  size_t pos = 0;
  while (pos < in.size()) {
    size_t eol = in.find('\n', pos);
    const bool has_lf = eol != std::string_view::npos;
    if (!has_lf) eol = in.size();
    std::string_view line = in.substr(pos, eol - pos);
    const bool has_cr = has_lf && !line.empty() && line.back() == '\r';
    if (has_cr) line.remove_suffix(1);
    while (!line.empty() && mime::IsWSP(line.back())) line.remove_suffix(1);
    bool soft = false;
    // Padding is gone by now, so "= " before a line break still counts as a soft break.
    if (!line.empty() && line.back() == '=') {
      soft = true;
      line.remove_suffix(1);
    }
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '=') {
        // An escape needs three characters within the line: "=3D" gives 3 * 16 + 13 = 61, while a
        // cut-off "=3" gives -1 and counts as invalid.
        const int hi = line.size() - i >= 3 ? mime::HexValue(line[i + 1]) : -1;
        const int lo = line.size() - i >= 3 ? mime::HexValue(line[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          c = static_cast<char>(hi * 16 + lo);
          i += 2;
        } else if (!lenient) {
          return false;
        }
      }
      if (out.size() >= limit) return false;
      out.push_back(c);
    }
    if (has_lf && !soft) {
      // The break is checked against the limit as a whole, so a CR is not written without its LF.
      if (out.size() + (has_cr ? 2 : 1) > limit) return false;
      if (has_cr) out.push_back('\r');
      out.push_back('\n');
    }
    pos = has_lf ? eol + 1 : in.size();
  }
  return true;
}

bool DecodeQuotedPrintableAsRead(std::string_view in, std::string& out) {
  return DecodeQuotedPrintable(in, kMaxQuotedPrintableBytes, out) ||
         DecodeQuotedPrintable(in, kMaxQuotedPrintableBytes, out, /*lenient=*/true);
}

std::optional<std::string> UndoTransfer(std::string_view encoding, std::string_view data) {
  const std::string key = mime::NameKey(encoding);
  if (key == "base64") {
    std::string compact;
    compact.reserve(data.size());
    for (const char c : data)
      if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
    return DecodeBase64(compact);
  }
  if (key == "quoted-printable") {
    std::string out;
    if (DecodeQuotedPrintable(data, kMaxQuotedPrintableBytes, out)) return out;
  }
  return std::nullopt;
}

std::string DecodeTransfer(std::string_view encoding, std::string_view data) {
  auto decoded = UndoTransfer(encoding, data);
  return decoded ? std::move(*decoded) : std::string(data);
}

}  // namespace corvane::app
