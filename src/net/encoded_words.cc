#include "net/encoded_words.h"

#include <optional>

#include "base/ascii.h"
#include "base/charset.h"
#include "base/cursor.h"
#include "base/encoding.h"
#include "base/text.h"

namespace corvane::net {
namespace {

enum class Charset { kUTF8, kLatin1, kASCII };

// The charsets read byte by byte; every other one goes through the converter.
std::optional<Charset> CharsetOf(const std::string& key) {
  if (key == "utf-8" || key == "utf8") return Charset::kUTF8;
  if (key == "iso-8859-1" || key == "iso8859-1" || key == "latin1") return Charset::kLatin1;
  if (key == "us-ascii" || key == "ascii") return Charset::kASCII;
  return std::nullopt;
}

// RFC 2047 section 4.2: "_" is a space, "=XX" a byte; an "=" without two hex digits after it
// means the word is not Q-encoded text.
std::optional<std::string> DecodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (text.size() - i < 3) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Standard base64; padding may be left out, as some mail programs do.
std::optional<std::string> DecodeB(std::string_view text) {
  std::string padded(text);
  if (padded.size() % 4 == 1) return std::nullopt;
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto decoded = Base64Decode(padded);
  if (!decoded.ok()) return std::nullopt;
  return std::string(AsString(*decoded));
}

void AppendAs(Charset cs, std::string_view bytes, std::string& out) {
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80 || cs == Charset::kUTF8) {
      out.push_back(ch);  // UTF-8 is repaired as a whole at the end
    } else if (cs == Charset::kLatin1) {
      AppendUTF8(out, b);
    } else {
      AppendUTF8(out, 0xFFFD);
    }
  }
}

struct Word {
  size_t end;                        // one past the closing "?="
  std::string charset;               // lower-cased, without a language suffix
  std::optional<std::string> bytes;  // the text's bytes, or nullopt when it does not decode
};

// The encoded word starting at `at` (which holds "=?"); nullopt when there is none there.
// Its parts hold no white space or "?" (RFC 2047 section 2).
std::optional<Word> WordAt(std::string_view s, size_t at) {
  const auto field = [](char c) { return c != '?' && !IsWSP(c); };
  Cursor c(s.substr(at + 2));
  std::string_view name = c.ReadWhile(field);
  char letter;
  if (name.empty() || !c.SkipChar('?') || !c.ReadChar(letter) || !c.SkipChar('?'))
    return std::nullopt;
  if (letter != 'B' && letter != 'b' && letter != 'Q' && letter != 'q') return std::nullopt;
  const std::string_view text = c.ReadWhile(field);
  if (!c.SkipChar('?') || !c.SkipChar('=')) return std::nullopt;
  // RFC 2231 section 5: "charset*language".
  if (size_t star = name.find('*'); star != std::string_view::npos) name = name.substr(0, star);
  Word w{s.size() - c.size(), ASCIILower(name), std::nullopt};
  w.bytes = (letter == 'B' || letter == 'b') ? DecodeB(text) : DecodeQ(text);
  return w;
}

std::string DecodeSubject(std::string_view value, bool every_charset) {
  std::string unfolded;
  unfolded.reserve(value.size());
  for (const char c : value)
    if (c != '\r' && c != '\n') unfolded.push_back(c);
  std::string_view s(unfolded);
  while (!s.empty() && IsWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWSP(s.back())) s.remove_suffix(1);

  std::string out;
  out.reserve(s.size());
  size_t pos = 0;           // first byte not yet copied
  bool after_word = false;  // only white space since the last decoded word
  // Adjacent words of one converted charset are converted together: mail programs split a
  // multibyte text (Shift_JIS, GB18030, ...) between words where they like.
  std::string run_charset, run_bytes;
  auto flush = [&] {
    if (run_charset.empty()) return;
    if (auto text = CharsetToUTF8(run_charset, run_bytes)) out.append(*text);
    run_charset.clear();
    run_bytes.clear();
  };
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '=' || i + 1 >= s.size() || s[i + 1] != '?') {
      ++i;
      continue;
    }
    const auto word = WordAt(s, i);
    if (!word) {
      i += 2;
      continue;
    }
    const auto direct = CharsetOf(word->charset);
    // A word that does not decode, or in a charset that is not read, stays as written.
    if (!word->bytes || (!direct && (!every_charset ||
                                     !CharsetToUTF8(word->charset, *word->bytes).has_value()))) {
      i = word->end;
      continue;
    }
    // White space alone between two decoded words is dropped (RFC 2047 section 6.2).
    bool gap_only = after_word;
    for (size_t k = pos; gap_only && k < i; ++k) gap_only = IsWSP(s[k]);
    if (direct) {
      flush();
      if (!gap_only) out.append(s.substr(pos, i - pos));
      AppendAs(*direct, *word->bytes, out);
    } else if (gap_only && run_charset == word->charset) {
      run_bytes.append(*word->bytes);
    } else {
      flush();
      if (!gap_only) out.append(s.substr(pos, i - pos));
      run_charset = word->charset;
      run_bytes = *word->bytes;
    }
    pos = i = word->end;
    after_word = true;
  }
  flush();
  out.append(s.substr(pos));
  return ValidUTF8(out) ? out : RepairUTF8(out);
}

}  // namespace

std::string DecodeEnvelopeSubject(std::string_view value) { return DecodeSubject(value, true); }

std::string DecodeEnvelopeSubjectLatinOnly(std::string_view value) {
  return DecodeSubject(value, false);
}

}  // namespace corvane::net
