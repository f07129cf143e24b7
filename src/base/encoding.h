// Hex and base64 codecs. Decoders are strict and never throw.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane {

// Lower-case hexadecimal, high nibble first.
std::string HexEncode(ByteView data);
// Accepts upper and lower case; fails on odd length or a non-hex character.
Result<Bytes> HexDecode(std::string_view text);

// Standard alphabet with padding (RFC 4648 section 4).
std::string Base64Encode(ByteView data);
// Strict: length a multiple of 4, padding only at the end, no white space, zero trailing bits.
Result<Bytes> Base64Decode(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5).
std::string Base64URLEncode(ByteView data);
Result<Bytes> Base64URLDecode(std::string_view text);

}  // namespace corvane
