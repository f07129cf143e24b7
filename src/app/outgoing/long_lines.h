// Text parts whose lines pass what SMTP carries whole (998 bytes) are folded by servers on the
// way (Postfix breaks them with CR LF SPACE), so what arrives is no longer what was signed.
// Before a message is protected, each such text part is re-encoded as quoted-printable, whose
// lines are short; its decoded content, and so its text and its parts-manifest hash, stay the
// same.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::app {

// The longest line (without its line break) that servers pass on unchanged.
inline constexpr size_t kMaxTransportLine = 998;

// Whether some line of `content` is longer than kMaxTransportLine.
bool HasLongLine(std::string_view content);

// `content` as quoted-printable (RFC 2045 section 6.7), lines of at most 76 characters, hard
// line breaks as the content writes them and soft ones in `eol`.
std::string EncodeQuotedPrintable(std::string_view content, std::string_view eol);

// `message` with every text leaf that has a long line and no transfer encoding (7bit, 8bit,
// binary or none) encoded as quoted-printable, its Content-Transfer-Encoding field replaced;
// nullopt when no leaf needs it. Leaves inside multipart/signed or multipart/encrypted, or in an
// encoded container, are left as they are.
std::optional<std::string> EncodeLongLines(std::string_view message);

}  // namespace corvane::app
