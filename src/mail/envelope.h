// The encrypted-body envelope: one line of text, "kelenc:v1:" followed by base64 of
//   {"iv": base64(12-byte nonce), "ct": base64(body ciphertext || tag),
//    "w": {reader key: base64(wrap blob of the content key), ...}}
// with the members of "w" in ascending byte order of their keys. The body is sealed under a
// fresh AES-256-GCM content key, and that key is wrapped for each reader's X25519 key.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane::mail {

inline constexpr std::string_view kEnvelopeMarker = "kelenc:v1:";
inline constexpr std::string_view kWrapTag = "kelvmail-wrap:v1";

// One party that can open an envelope.
struct Reader {
  // The key under which the reader's wrapped key is filed: an account or device address,
  // optionally prefixed "addr:".
  std::string Address;
  Bytes EncPub;  // X25519 public key, 32 bytes
};

// Seals `body` for every reader; a later reader with the same Address replaces an earlier one.
Result<std::string> SealBody(ByteView body, std::span<const Reader> readers);
// The same envelope appended to `out`, with room kept for `room_after` more bytes, so that a
// caller building a larger text around it holds no second copy of it. On failure `out` is as it
// was.
Status SealBodyAppend(std::string& out, ByteView body, std::span<const Reader> readers,
                      size_t room_after = 0);

// Opens an envelope with the wrap filed under `reader_key` (exact match). A text without the
// marker is a plain body and comes back unchanged.
Result<Bytes> OpenBody(std::string_view text, std::string_view reader_key, ByteView own_scalar,
                       ByteView own_pub);

namespace internal {
// The wrap blob of a 32-byte content key for one reader.
Result<Bytes> sealWrap(ByteView content_key, ByteView reader_pub);
// OpenBody without its streaming path: whole JSON through the strict reader, each member
// decoded on its own. OpenBody must give the same result for every text (tests and fuzzing).
Result<Bytes> openBodyReference(std::string_view text, std::string_view reader_key,
                                ByteView own_scalar, ByteView own_pub);
}  // namespace internal

}  // namespace corvane::mail
