// Standard padded base64 for the envelope's large strings: the same alphabet and strictness as
// base/encoding.h, but writing into caller-provided memory and usable piece by piece, so a
// 10 MB body is encoded and decoded without intermediate copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"

namespace corvane::mail::internal {

// Characters that base64 of n bytes takes, padding included.
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// Encodes all of `in`, padding included, writing Base64EncodedLen(in.size()) characters.
char* Base64EncodeTo(ByteView in, char* out);

// A streaming encoder: Write may be called with pieces of any size; Finish writes the last
// group with its padding and returns the end of the output.
class Base64Writer {
 public:
  explicit Base64Writer(char* out) : out_(out) {}
  void Write(ByteView in);
  char* Finish();
  // Where the next character goes; Rewind moves that place (the carried bytes stay).
  char* cursor() const { return out_; }
  void Rewind(char* out) { out_ = out; }
  // Characters the next Write of n bytes adds (whole groups only; Finish adds the rest).
  size_t CharsFor(size_t n) const { return (carried_ + n) / 3 * 4; }

 private:
  char* out_;
  uint8_t carry_[3];
  size_t carried_ = 0;
};

// Decoded length of a strict padded base64 text, or SIZE_MAX when its length is not a multiple
// of 4. Only the last two characters are looked at.
size_t Base64DecodedLen(std::string_view in);

// Decodes a whole strict padded base64 text into `out` (Base64DecodedLen bytes). False on any
// fault: bad length, a character outside the alphabet, padding anywhere but at the end, or
// non-zero trailing bits. Accepts exactly what corvane::Base64Decode accepts.
bool Base64DecodeTo(std::string_view in, uint8_t* out);

// Decodes complete 4-character groups with no padding (in.size() a multiple of 4) into
// in.size() / 4 * 3 bytes. False on a character outside the alphabet.
bool Base64DecodeGroups(std::string_view in, uint8_t* out);

}  // namespace corvane::mail::internal
