// Unicode text helpers on ICU. All take and return UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane {

bool ValidUTF8(std::string_view s);
// Removes leading and trailing Unicode white space (White_Space property).
std::string TrimSpace(std::string_view s);
bool IsUnicodeSpace(char32_t c);
// Unicode simple lower-case mapping, code point by code point.
std::string ToLowerSimple(std::string_view s);
// Unicode simple case folding, code point by code point.
std::string FoldCase(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// True when FoldCase(s) equals `folded`, a text already folded (as code points). Stops at the
// first code point that differs, so most texts are rejected after their first few bytes.
bool FoldsTo(std::string_view s, std::u32string_view folded);
// NFC normalisation; invalid UTF-8 is first repaired with U+FFFD.
std::string NFC(std::string_view s);
// Replaces every ill-formed sequence with U+FFFD.
std::string RepairUTF8(std::string_view s);
// Decodes UTF-8 into code points (ill-formed sequences become U+FFFD).
std::u32string ToUTF32(std::string_view s);
std::string FromUTF32(std::u32string_view s);
void AppendUTF8(std::string& out, char32_t c);

// The first position at or after `from` where `needle` occurs in `text`, or npos: what
// std::string_view::find gives, many times faster on megabytes of mail.
size_t FindBytes(std::string_view text, std::string_view needle, size_t from = 0);

// How QuoteText shows what is not plain printable text. \n \r \t, a quote and a backslash are
// always escaped by name.
struct QuoteOptions {
  // Well-formed UTF-8 beyond ASCII stands as it is, printable or not; otherwise a character that
  // is not printable (letters, marks, numbers, punctuation, symbols, ASCII space) is written
  // \uXXXX or \UXXXXXXXX.
  bool keep_utf8 = false;
  // \a \b \f \v by name; otherwise as \xNN like the other control characters.
  bool name_controls = true;
};

// `s` in double quotes with escapes, for error texts that show what the user gave; each byte of
// ill-formed UTF-8 is shown as \xNN.
std::string QuoteText(std::string_view s, QuoteOptions options = {});

// ASCII-only helpers for protocol words.
std::string ASCIILower(std::string_view s);
bool ASCIIEqualFold(std::string_view a, std::string_view b);
bool ASCIIStartsWithFold(std::string_view s, std::string_view prefix);

}  // namespace corvane
