// The encrypted-body envelope: "kelenc:v1:" followed by base64 of
//   {"iv": base64(12-byte nonce), "ct": base64(body ciphertext || tag),
//    "w": {reader key: base64(wrap blob of the content key), ...}}
// with the members of "w" in ascending byte order of their keys. The body is sealed under a
// fresh AES-256-GCM content key, and that key is wrapped for each reader's X25519 key.
//
// On its own (in records, in stored files) the envelope is one line. In mail it is written in
// lines of kArmorLineChars characters: mail servers break longer lines (Postfix folds at 998
// octets with CR LF SPACE) or refuse them. Readers take out ASCII white space after the marker,
// so wrapped envelopes, envelopes folded by a server and one-line envelopes all open.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane::mail {

inline constexpr std::string_view kEnvelopeMarker = "kelenc:v1:";
inline constexpr std::string_view kWrapTag = "kelvmail-wrap:v1";
// Characters per line of an envelope written into mail (the first line holds the marker).
inline constexpr size_t kArmorLineChars = 76;

// How an envelope is broken into lines: `width` characters a line (0: one line), `eol` between
// lines. No break follows the last line; whoever writes on after the envelope ends that line.
struct LineBreaks {
  size_t width = 0;
  std::string_view eol = "\n";
};

// One party that can open an envelope.
struct Reader {
  // The key under which the reader's wrapped key is filed: an account or device address,
  // optionally prefixed "addr:".
  std::string address;
  Bytes enc_pub;  // X25519 public key, 32 bytes
};

// Seals `body` for every reader; a later reader with the same Address replaces an earlier one.
Result<std::string> SealBody(ByteView body, std::span<const Reader> readers);
// The same envelope appended to `out`, broken into lines as `lines` says, with room kept for
// `room_after` more bytes, so that a caller building a larger text around it holds no second
// copy of it. On failure `out` is as it was.
//
// `progress`, when given, is told after each step how far `out` is written for good (`out` is
// already as long as it will be); from its first call until SealBodyAppend returns, `out` is not
// reallocated, so another thread may read what is written up to there (hashing it, say). On failure it is called once with
// SIZE_MAX before `out` is cut back, and must not return while anyone still reads `out`.
Status SealBodyAppend(std::string& out, ByteView body, std::span<const Reader> readers,
                      size_t room_after = 0, LineBreaks lines = {},
                      const std::function<void(size_t)>& progress = nullptr);
// The same for a body given in pieces, sealed as if they were joined (the same bytes out), with
// no joined copy made.
Status SealBodyAppend(std::string& out, std::span<const ByteView> body,
                      std::span<const Reader> readers, size_t room_after = 0,
                      LineBreaks lines = {},
                      const std::function<void(size_t)>& progress = nullptr);

// The length SealBodyAppend adds for a body of `body_size` bytes, known before sealing.
size_t SealedLength(size_t body_size, std::span<const Reader> readers, LineBreaks lines = {});

// Appends an envelope broken into lines as `lines` says; white space already in it is dropped
// first, so an envelope that was wrapped before comes out the same.
void AppendEnvelopeLines(std::string& out, std::string_view envelope, LineBreaks lines);

// The text with every space, tab, CR and LF removed: an envelope joined back into one line.
std::string JoinEnvelope(std::string_view text);

// Opens an envelope with the wrap filed under `reader_key` (exact match). A text without the
// marker is a plain body and comes back unchanged. After the marker, spaces, tabs, CR and LF are
// ignored; the base64 is strict otherwise.
Result<Bytes> OpenBody(std::string_view text, std::string_view reader_key, ByteView own_scalar,
                       ByteView own_pub);

namespace internal {
// The wrap blob of a 32-byte content key for one reader.
Result<Bytes> SealWrap(ByteView content_key, ByteView reader_pub);
// OpenBody without its streaming path: whole JSON through the strict reader, each member
// decoded on its own. OpenBody must give the same result for every text (tests and fuzzing).
Result<Bytes> OpenBodyReference(std::string_view text, std::string_view reader_key,
                                ByteView own_scalar, ByteView own_pub);
}  // namespace internal

}  // namespace corvane::mail
