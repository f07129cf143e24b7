/*
 * Pulls header text out of a message for loose comparison or reading, without insisting on
 * well-formed input. RawSubjects cuts the header block off, splits it into lines and gathers the
 * Subject fields with their continuation lines, leaving encoded words as written. LooseDecode
 * works on one such text: it closes the gaps between neighbouring encoded words, then copies plain
 * stretches through and hands each matched word to DecodeWord, which picks the B or Q decoder. The
 * two share no state and can be called in either order.
 */
#include "app/outgoing/header_words.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "app/outgoing/mime_bytes.h"
#include "app/outgoing/mime_header.h"
#include "base/encoding.h"
#include "base/text.h"

namespace corvane::app {
namespace {

// Header bytes need not be UTF-8: match them as single bytes.
RE2::Options Latin1Options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Groups are charset, encoding letter and encoded text. Neither charset nor text may hold a
// question mark or white space, so a match cannot run on into a following word.
const RE2& EncodedWordPattern() {
  static const RE2 kRe(R"(=\?([^?\s]+)\?([bBqQ])\?([^?\s]*)\?=)", Latin1Options());
  return kRe;
}

const RE2& WordGapPattern() {
  static const RE2 kRe(R"(\?=\s+=\?)", Latin1Options());
  return kRe;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The B encoding: stray characters and padding dropped, a dangling sixth-bit character cut, then
// unpadded base64. Nullopt when that still does not decode.
std::optional<std::string> LooseBase64(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text)
    if (IsBase64Char(c)) kept.push_back(c);
  // Four characters carry three bytes, so one left over holds six bits and no whole byte: nine
  // kept characters become eight. Two or three left over still give one or two bytes.
  if (kept.size() % 4 == 1) kept.pop_back();
  // The URL alphabet differs only in its last two characters.
  for (char& c : kept) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  auto decoded = Base64URLDecode(kept);
  if (!decoded.ok()) return std::nullopt;
  return std::string(AsString(*decoded));
}

// The Q encoding: "_" is a space, "=XX" a byte; anything else, a lone "=" too, stays.
std::string LooseQ(std::string_view encoded) {
  std::string text(encoded);
  // Underscores go first, before escapes are undone, so that an escaped underscore survives:
  // "a_b=5Fc" becomes "a b_c".
  std::replace(text.begin(), text.end(), '_', ' ');
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters after the "=", so "=4" at the end of the text is copied
    // as it stands.
    if (text[i] == '=' && text.size() - i >= 3) {
      const int hi = mime::HexValue(text[i + 1]);
      const int lo = mime::HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string DecodeWord(std::string_view letter, std::string_view encoded) {
  std::string out;
  if (letter == "B" || letter == "b") {
    auto decoded = LooseBase64(encoded);
    // Undecodable base64 is shown as its encoded text rather than dropped.
    if (!decoded) return std::string(encoded);
    out = std::move(*decoded);
  } else {
    out = LooseQ(encoded);
  }
  std::erase(out, '\0');
  return out;
}

}  // namespace

std::string LooseDecode(std::string_view text) {
  std::string joined(text);
  // White space between two encoded words is not part of the text, so "=?utf-8?Q?a?=
  // =?utf-8?Q?b?=" gives "ab". White space between a word and plain text stays.
  RE2::GlobalReplace(&joined, WordGapPattern(), "?==?");

  const RE2& word = EncodedWordPattern();
  std::string out;
  out.reserve(joined.size());
  const std::string_view in(joined);
  size_t pos = 0;
  re2::StringPiece m[4];
  while (pos < in.size() && word.Match(in, pos, in.size(), RE2::UNANCHORED, m, 4)) {
    const size_t begin = static_cast<size_t>(m[0].data() - in.data());
    out.append(in.substr(pos, begin - pos));
    out += DecodeWord(std::string_view(m[2].data(), m[2].size()),
                      std::string_view(m[3].data(), m[3].size()));
    pos = begin + m[0].size();
  }
  out.append(in.substr(std::min(pos, in.size())));
  return out;
}

std::vector<std::string> RawSubjects(std::string_view message) {
  const size_t end = HeaderBlockEnd(message);
  // Without an empty line the whole message is taken as header.
  const std::string_view block = end == std::string_view::npos ? message : message.substr(0, end);

  std::vector<std::string_view> lines;
  std::string unix_block;  // CR LF made LF
  unix_block.reserve(block.size());
  for (size_t i = 0; i < block.size(); ++i) {
    // A CR that is not followed by LF is kept as part of its line.
    if (block[i] == '\r' && i + 1 < block.size() && block[i + 1] == '\n') continue;
    unix_block.push_back(block[i]);
  }
  std::string_view rest(unix_block);
  for (;;) {
    const size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }

  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A continuation line (say of a DKIM-Signature naming "subject :") starts no field.
    if (!lines[i].empty() && mime::IsWSP(lines[i].front())) continue;
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos ||
        !EqualFold(TrimSpace(lines[i].substr(0, colon)), "subject"))
      continue;
    // Continuation lines are joined with their leading blanks, so "Subject: a" followed by " b"
    // gives "a b". Advancing i here also consumes them.
    std::string value(lines[i].substr(colon + 1));
    while (i + 1 < lines.size() && !lines[i + 1].empty() && mime::IsWSP(lines[i + 1].front()))
      value.append(lines[++i]);
    out.push_back(TrimSpace(value));
  }
  return out;
}

}  // namespace corvane::app
