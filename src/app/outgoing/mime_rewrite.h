// Rewriting an outgoing message for protection: the body sealed into an armoured block when every
// recipient can read it (the message then becomes one plain-text part), else kept; in both cases
// an attestation published for the readable text and the signature footer added to the right
// text part. Hashing and signing work on the raw bytes the mail program sent: nothing here
// re-serialises a message through a MIME library.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/outgoing/mime_read.h"
#include "base/bytes.h"
#include "base/error.h"

namespace corvane::app {

class App;

inline constexpr char kModeEncrypted[] = "encrypted";
inline constexpr char kModeSigned[] = "signed";
inline constexpr char kSealedContentType[] = "text/plain; charset=utf-8";
inline constexpr char kSignedNotEncrypted[] = "sent signed rather than encrypted: ";
inline constexpr char kTooLargeToSeal[] =
    "the message is too large to seal: sealed, it would be more than the 16 MiB of a message "
    "that the recipient's Corvane reads";

struct RawProtected {
  std::string message;
  std::string mode;  // kModeEncrypted or kModeSigned
  std::string why;   // signed only: why it was not encrypted, in plain words
};

// Whether ProtectRaw would seal a message to `recipients`, as far as their published keys tell
// now (each has one that did not change, and sealing is on).
bool WouldSeal(App& app, const std::vector<std::string>& recipients);
// The body hash (protect::HashBody) of a message's bytes from `from` to its end, worked out while
// it arrived.
struct KnownBodyHash {
  size_t from = 0;
  std::string hash;
};
// Protects a raw message for its envelope recipients (addresses as the RCPT commands named them,
// possibly "Name <address>"). With `sink`, a large message that is sealed may be handed on as it
// is made (AppendSealedArmor): what ProtectRaw gives then begins with those bytes; on an error
// they are no message. `known` is taken where the text signed is exactly those bytes.
Result<RawProtected> ProtectRaw(App& app, std::string_view message,
                                const std::vector<std::string>& recipients,
                                const std::function<void(std::string_view)>* sink = nullptr,
                                const KnownBodyHash* known = nullptr);
inline Result<RawProtected> ProtectRaw(App& app, ByteView message,
                                       const std::vector<std::string>& recipients) {
  return ProtectRaw(app, AsString(message), recipients);
}

// The length of the header block with its ending empty line (HeaderBlockEnd); -1 when there is
// no empty line.
ptrdiff_t HeaderLength(std::string_view message);

// The media type of the first Content-Type line of `header` that parses (continuation lines are
// not looked at), else `fallback`.
std::string MediatypeOf(std::string_view header, std::string_view fallback);

// Every Content-Type line (with its continuation lines) replaced by "Content-Type: " newType
// CR, every Content-Transfer-Encoding and Content-Disposition line removed with its
// continuations (the sealed text is the message's body, not an attachment); without a
// Content-Type line one is inserted before the empty line that ends the block.
std::string RewriteContentType(std::string_view header, std::string_view new_type);

struct Sealable {
  std::string text;        // what to seal, unless that is a span of the body as it stands:
  std::string_view span;   // then this, and in_body is set
  bool in_body = false;
  bool sealable = false;
  std::string reason;  // why not, when not sealable

  std::string_view Text() const { return in_body ? span : std::string_view(text); }
};
// Whether the body can be sealed as text without dropping anything, and which text. The text is
// what the reader will see: the transfer encoding (`transfer_encoding` of a single part, each
// part's own in a multipart) undone and the text converted to UTF-8 where its charset is known.
Sealable SealableText(std::string_view media_type, const HeaderParams& params,
                      std::string_view body, std::string_view transfer_encoding = "");

// The body with the CR LF signature footer added to the part that ReadableText reads (for a
// single part, the body itself), in that part's transfer encoding: appended to plain and
// quoted-printable text (after a trailing soft line break is ended), base64 text re-encoded with
// it. Nothing else changes. Fails, with a reason for the sender, when there is no such part or
// the footer cannot go into it: inside multipart/signed or multipart/encrypted, inside an encoded
// container, base64 that does not decode, a UTF-16 or UTF-32 text, or beyond the 16 MiB read.
Result<std::string> AppendFooterToText(std::string_view media_type, const HeaderParams& params,
                                       std::string_view body, std::string_view id,
                                       std::string_view transfer_encoding = "");

// A message of parts is sealed whole: its MIME entity (the Content-* fields of its header, with
// their continuation lines, the empty line, the body as written) after one marker line, so that a
// reader tells it from sealed text. Version 1, as sealed (golden bytes in mime_rewrite_test.cc):
//
//   corvane-entity:v1 sha256:<64 lower-case hex of the entity's bytes> LF
//   <the entity>
//
// A reader that knows only sealed text shows this as text. A text that merely begins with the
// marker is not an entity: the hash must be that of the rest.
inline constexpr std::string_view kEntityMarker = "corvane-entity:v1";
// The entity of a message: its Content-* fields and its body, with `room` more bytes reserved.
std::string EntityOf(std::string_view header, std::string_view body, size_t room = 0);
std::string SealedEntity(std::string_view header, std::string_view body);
// The entity of an opened envelope's plaintext; nullopt for sealed text.
std::optional<std::string_view> OpenedEntity(std::string_view plain);
// Whether a message of this media type ("" when none parses) is sealed whole rather than as text.
bool SealsWhole(std::string_view media_type);

// The envelope recipients that the To or Cc header names: canonical, in envelope order.
std::vector<std::string> ListedRecipients(const HeaderMap& header,
                                          const std::vector<std::string>& recipients);

// The address inside the last angle brackets when there are any, trimmed and lower-cased.
std::string AddressOnly(std::string_view address);

}  // namespace corvane::app
