// Content-Transfer-Encoding: quoted-printable and base64 undone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::app {

// Quoted-printable decoding that would give more than this fails.
inline constexpr size_t kMaxQuotedPrintableBytes = 16 * 1024 * 1024;

// Quoted-printable (RFC 2045 section 6.7). Trailing white space on a line is transport padding
// and dropped; "=" at the end of a line is a soft line break. An "=" followed by anything but two
// hex digits means the data does not decode, or when `lenient`, stays as written. Output beyond
// `limit` never decodes.
bool DecodeQuotedPrintable(std::string_view in, size_t limit, std::string& out,
                           bool lenient = false);
// As a mail reader shows it: strictly, and where that fails leniently (an invalid escape stays
// as written). False only when the output would pass kMaxQuotedPrintableBytes.
bool DecodeQuotedPrintableAsRead(std::string_view in, std::string& out);

// Base64 or (strict) quoted-printable undone; nullopt for any other encoding or data that does
// not decode. Base64 ignores tabs, spaces, CR and LF.
std::optional<std::string> UndoTransfer(std::string_view encoding, std::string_view data);

// UndoTransfer, or the data unchanged.
std::string DecodeTransfer(std::string_view encoding, std::string_view data);

}  // namespace corvane::app
