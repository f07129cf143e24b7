// The secure reply: an answer written in a gateway's secure viewer to a secure message, recorded
// on the network by that gateway and mailed to the message's sender as a reply notice. The agent
// only reads replies: checks the gateway's signature, opens the author's address, the text and
// (version 2) the files with the sender's X25519 key, and recognises the notice mail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "protect/secure_message.h"

namespace corvane::protect {

inline constexpr std::string_view kSecureReplyV1Tag = "corvane-secure-reply:v1";
inline constexpr std::string_view kSecureReplyV2Tag = "corvane-secure-reply:v2";
inline constexpr std::string_view kSecureReplyFromTag = "corvane-secure-reply-from:v1";
inline constexpr std::string_view kSecureReplyWrapTag = "kelvmail-wrap:v1";
inline constexpr std::string_view kSecureReplyFilesTag = "corvane-secure-reply-files:v2";
inline constexpr std::string_view kReplyMarker = "corvane-reply:v1:";

inline constexpr size_t kReplyFromSealedSize = 316;  // 32 + 12 + 256 + 16
inline constexpr size_t kReplyFromPlainSize = 256;
inline constexpr size_t kReplyMaxCT = 65536;
inline constexpr size_t kReplyMaxFiles = 20;
inline constexpr size_t kReplyMaxFileBytes = 10000000;
inline constexpr size_t kReplyMaxFileName = 255;

struct SecureReply {
  int64_t v = 0;
  std::string id;
  std::string thread;
  Bytes from_sealed;
  int64_t ts_nano = 0;
  Bytes iv;
  Bytes ct;
  Bytes wrap_sender;
  Bytes wrap_link;
  std::string key_commit;
  Bytes gateway_pub;
  Bytes signature;
  Bytes files_iv;  // version 2 only
  Bytes files_ct;  // version 2 only

  // v1/v2 tag, Thread, from_sealed (length-prefixed), ts_nano (u64), ContentHash(IV, CT),
  // wrap_sender, wrap_link, KeyCommit, gateway_pub (length-prefixed), and in version 2
  // ContentHash(files_iv, files_ct) (length-prefixed).
  Bytes Signable() const;
  std::string DeriveID() const;
  Status Verify() const;

  json::value ToJSON() const;
  // A JSON null is the absent record.
  static Result<SecureReply> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
  bool operator==(const SecureReply&) const = default;
};

// The absent record fails first ("protect: nil secure reply").
Status VerifySecureReply(const SecureReply* r);

struct ReplyFilesCommit {
  int64_t count = 0;
  std::string hash;
};

struct ReplyContent {
  std::string thread;
  std::string from;
  std::string text;
  std::optional<ReplyFilesCommit> files;
};

struct ReplyFiles {
  std::string thread;
  std::vector<SecureAttachment> files;
};

Result<std::string> OpenReplyFrom(const SecureReply& r, ByteView scalar, ByteView pub);
Result<ReplyContent> OpenReplyAsSender(const SecureReply& r, ByteView scalar, ByteView pub);
Result<std::vector<SecureAttachment>> OpenReplyFilesAsSender(const SecureReply& r,
                                                             ByteView scalar, ByteView pub);
Result<ReplyContent> OpenReplyContent(const SecureReply& r, ByteView key);
Result<std::vector<SecureAttachment>> OpenReplyFiles(const SecureReply& r, ByteView key);
// HKDF-SHA-256 of the content key, no salt, info kSecureReplyFilesTag, 32 bytes.
Result<Bytes> ReplyFilesKey(ByteView content_key);

Result<std::vector<SecureAttachment>> ParseReplyFiles(ByteView plain, std::string_view thread);
Status CheckReplyFiles(const std::vector<SecureAttachment>& files);
Status CheckReplyFileName(std::string_view name);

// The strict readers of the decrypted texts.
Result<json::value> ParseStrictJSON(std::string_view text);
bool StrictBase64(std::string_view text);
Result<ReplyContent> ParseReplyText(ByteView plain);
Result<ReplyFiles> ParseReplyFilesPlain(ByteView plain);

bool ReplyMatchesEnvelope(const SecureReply& r, std::string_view envelope,
                          std::string_view address);

// CR LF and lone CR made LF, trailing spaces, tabs and U+00A0 removed from each line, runs of
// three or more LF made two, white space trimmed at both ends.
std::string CanonicalMail(std::string_view text);
std::string ReplyMailBody(std::string_view envelope, std::string_view id);
bool IsReplyMail(std::string_view mail, std::string_view id);
std::optional<std::string> ExtractReplyID(std::string_view text);

}  // namespace corvane::protect
