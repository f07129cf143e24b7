// Encrypted-body envelopes as they arrive in mail: OpenBody must never crash, and its streaming
// path must agree with the reference path on every input. An input that begins with '{' is
// taken as the envelope's JSON and wrapped, so that mutations reach the JSON directly.
//
// The seeds in corpus/openbody were sealed for the fixed reader below (scalar = SHA-256 of
// "openbody fuzz reader"), filed under "aa11" and "addr:aa11".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "mail/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  static const Bytes scalar = crypto::SHA256(AsBytes("openbody fuzz reader"));
  static const Bytes pub = *crypto::X25519PublicFromScalar(scalar);
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text[0] == '{') text = "kelenc:v1:" + Base64Encode(AsBytes(text));
  for (std::string_view key : {"aa11", "addr:aa11"}) {
    Result<Bytes> got = mail::OpenBody(text, key, scalar, pub);
    Result<Bytes> want = mail::internal::openBodyReference(text, key, scalar, pub);
    if (got.ok() != want.ok()) __builtin_trap();
    if (got.ok() ? *got != *want : got.error().text() != want.error().text()) __builtin_trap();
  }
  return 0;
}
