// Protecting a text: the signature footer that names a published attestation, and on request the
// armoured block that carries the body sealed for the recipient and the user. Also the footer
// reader of the check pipeline and the local route "/api/protect".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/phrase.h"
#include "base/error.h"
#include "base/json.h"
#include "mail/envelope.h"
#include "protect/attestation.h"

namespace corvane::app {

class App;

// Warning codes of a refusal to encrypt, and their sentences (%s: the canonical recipient).
inline constexpr char kWarnKeyChanged[] = "warn_key_changed";
inline constexpr char kWarnUnverified[] = "warn_unverified";
inline constexpr char kWarnKeyChangedText[] =
    "%s recently started using a different key. If their account was taken over, this message "
    "would be readable by whoever did it. Confirm with them first.";
inline constexpr char kWarnUnverifiedText[] =
    "nobody has confirmed that this key really belongs to %s. Encryption still hides the message "
    "from the mail provider, but not from someone who published a key under that address.";

inline constexpr char kBadRecipient[] = "that recipient does not look like an e-mail address";
inline constexpr char kNoCorvaneYet[] = "%s does not use Corvane yet, so this cannot be encrypted";
inline constexpr char kNoRecipients[] = "a message without recipients cannot be protected";
inline constexpr char kTooManyRecipients[] = "a protected message can go to at most 200 recipients";

// The armoured block, line by line (every line ends with LF, the empty one too):
//   -----BEGIN CORVANE MESSAGE-----
//   kelenc:v1:...          the envelope, in lines of mail::kArmorLineChars characters
//   ...
//   -----END CORVANE MESSAGE-----
//
//   This message is protected with Corvane and can only be read by its
//   intended recipient.
inline constexpr std::string_view kArmorNotice =
    "This message is protected with Corvane and can only be read by its\nintended recipient.\n";
std::string ArmoredBlock(std::string_view envelope);
// The same block appended to `out`, each line ended with `eol` (CR LF inside a CR LF message).
void AppendArmoredBlock(std::string& out, std::string_view envelope, std::string_view eol = "\n");
// The block's lines before and after the envelope, for writing the envelope in place between
// (broken into lines by ArmorLines).
void AppendArmorHead(std::string& out, std::string_view eol = "\n");
void AppendArmorTail(std::string& out, std::string_view eol = "\n");
// How the envelope's lines are broken inside a block whose lines end with `eol`.
mail::LineBreaks ArmorLines(std::string_view eol = "\n");
// Whether the armoured block of a body of `body_size` bytes for `readers` (as sealed), with a
// signature footer after it, stays within what a recipient reads of a message body
// (kMaxBodyBytes). Beyond it the recipient would find neither the footer nor the whole block.
bool ArmorFitsReading(size_t body_size, std::span<const mail::Reader> readers,
                      std::string_view eol = "\n");
// Appends the armoured block of `body` sealed for `readers` (already through SealReaders) to
// `out`, lines ended with `eol`, with room kept for `room_after` more bytes; gives the block's
// body hash, protect::HashBody of exactly the block appended. The hash is worked out while the
// envelope is written (on a second thread for a large body), from the block's canonical form:
// its lines with LF ends, the last one trimmed. On failure `out` is as it was.
Result<std::string> AppendSealedArmor(const crypto::Hasher& hasher, std::string& out,
                                      ByteView body, std::span<const mail::Reader> readers,
                                      std::string_view eol = "\n", size_t room_after = 0);
// Bytes of a message as they become final, in order and in whole lines.
using FinalBytes = std::function<void(std::string_view)>;
// The same for a body given in pieces, sealed as if joined. With `sink`, a large body's `out`
// from its first byte (what was there before, then the block) goes to `sink` as it is sealed, on
// another thread, up to the end of the envelope; `out` keeps beginning with those bytes.
Result<std::string> AppendSealedArmor(const crypto::Hasher& hasher, std::string& out,
                                      std::span<const ByteView> body,
                                      std::span<const mail::Reader> readers,
                                      std::string_view eol = "\n", size_t room_after = 0,
                                      const FinalBytes* sink = nullptr);
inline constexpr char kTooLongToEncrypt[] =
    "the text is too long to encrypt: sealed, it would be more than the 16 MiB of a message "
    "that the recipient's Corvane reads";

// The text with every trailing space, tab, CR and LF removed.
std::string_view TrimTrailingBreaks(std::string_view text);

// `text` trimmed at its end, then LF LF "--" LF "corvane-signature:v1:" id LF.
std::string AppendSignatureFooter(std::string_view text, std::string_view id);

// Why `text` is protected already (it ends with a signature footer, or begins with an armoured
// block), or empty. Such text is not signed or sealed again: a second footer would only hide the
// first, and a block sealed again could no longer be read as one. A footer quoted inside a reply
// does not count.
std::string AlreadyProtected(std::string_view text);
inline constexpr char kAlreadySigned[] = "the message already carries a Corvane signature";
inline constexpr char kAlreadySealed[] = "the message is already sealed by Corvane";

// What Protect hands back: the protected text, or a warning (code and sentence) and no text.
struct Protected {
  std::string text;
  std::string warning;  // kWarnKeyChanged, kWarnUnverified or empty
  std::string message;  // the warning's sentence
};

// Signs `body` for `recipient`, sealing it first when `encrypt`. Unless `confirmed`, a recipient
// whose key changed or is not confirmed by a mailbox proof gets a warning and nothing is
// published.
Result<Protected> Protect(const App& app, std::string_view recipient, std::string_view subject,
                          std::string_view body, bool encrypt, bool confirmed);

// Publishes the attestation of a message: the v3 form (recipient hashes), and the v2 form (the
// first recipient in the clear) when the node refuses v3. One time value serves every hash and
// both attempts. `recipients` are canonical addresses.
Result<protect::Attestation> PublishAttestation(const App& app, const Keys& keys,
                                                std::string_view from,
                                                const std::vector<std::string>& recipients,
                                                std::string_view subject,
                                                std::string_view body_hash, bool encrypted);

inline constexpr char kAttestationNotKept[] =
    "the network did not confirm that it kept the signature record";

// POSTs the record to "/api/protect/attest"; the node's "error" text, kAttestationNotKept when
// its answer has no "ok": true (empty: accepted).
Result<std::string> PostAttestation(const App& app, const protect::Attestation& a);

// The attestation identifier after the first "corvane-signature:v1:" of `text`, lower-cased;
// none when that first occurrence is not followed by exactly 64 hex characters.
std::optional<std::string> ExtractSignature(std::string_view text);

// "/api/protect": {"to", "subject", "body", "encrypt", "confirmed"} -> {"body"}, or a warning
// {"warn": code, "error": sentence}.
Result<json::value> HandleProtect(const App& app, const json::object& req);

}  // namespace corvane::app
