// Encrypted-body envelopes as they arrive in mail: OpenBody must never crash, and its streaming
// path must agree with the reference path on every input, and the vector base64 codec with the
// reference codec. An input that begins with '{' is taken as the envelope's JSON and wrapped, so
// that mutations reach the JSON directly.
//
// The seeds in corpus/openbody were sealed for the fixed reader below (scalar = SHA-256 of
// "openbody fuzz reader"), filed under "aa11" and "addr:aa11".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "mail/base64_fast.h"
#include "mail/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  static const Bytes kScalar = crypto::SHA256(AsBytes("openbody fuzz reader"));
  static const Bytes kPub = *crypto::X25519PublicFromScalar(kScalar);
  std::string text(reinterpret_cast<const char*>(data), size);

  // The vector base64 kernels against the reference codec, on the raw input both ways.
  const ByteView raw(data, size);
  std::string chars(mail::internal::Base64EncodedLen(size), '\0');
  mail::internal::Base64EncodeTo(raw, chars.data());
  if (chars != Base64Encode(raw)) __builtin_trap();
  const size_t len = mail::internal::Base64DecodedLen(text);
  Bytes fast(len == SIZE_MAX ? 0 : len);
  const bool fast_ok = len != SIZE_MAX && mail::internal::Base64DecodeTo(text, fast.data());
  const Result<Bytes> slow = Base64Decode(text);
  if (fast_ok != slow.ok() || (fast_ok && fast != *slow)) __builtin_trap();

  if (!text.empty() && text[0] == '{') text = "kelenc:v1:" + Base64Encode(AsBytes(text));
  for (std::string_view key : {"aa11", "addr:aa11"}) {
    Result<Bytes> got = mail::OpenBody(text, key, kScalar, kPub);
    Result<Bytes> want = mail::internal::OpenBodyReference(text, key, kScalar, kPub);
    if (got.ok() != want.ok()) __builtin_trap();
    if (got.ok() ? *got != *want : got.error().text() != want.error().text()) __builtin_trap();
  }
  return 0;
}
