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
  int64_t V = 0;
  std::string ID;
  std::string Thread;
  Bytes FromSealed;
  int64_t TsNano = 0;
  Bytes IV;
  Bytes CT;
  Bytes WrapSender;
  Bytes WrapLink;
  std::string KeyCommit;
  Bytes GatewayPub;
  Bytes Signature;
  Bytes FilesIV;  // version 2 only
  Bytes FilesCT;  // version 2 only

  // v1/v2 tag, Thread, FromSealed (length-prefixed), TsNano (u64), ContentHash(IV, CT),
  // WrapSender, WrapLink, KeyCommit, GatewayPub (length-prefixed), and in version 2
  // ContentHash(FilesIV, FilesCT) (length-prefixed).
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
  int64_t Count = 0;
  std::string Hash;
};

struct ReplyContent {
  std::string Thread;
  std::string From;
  std::string Text;
  std::optional<ReplyFilesCommit> Files;
};

struct ReplyFiles {
  std::string Thread;
  std::vector<SecureAttachment> Files;
};

Result<std::string> OpenReplyFrom(const SecureReply& r, ByteView scalar, ByteView pub);
Result<ReplyContent> OpenReplyAsSender(const SecureReply& r, ByteView scalar, ByteView pub);
Result<std::vector<SecureAttachment>> OpenReplyFilesAsSender(const SecureReply& r,
                                                             ByteView scalar, ByteView pub);
Result<ReplyContent> openReplyContent(const SecureReply& r, ByteView key);
Result<std::vector<SecureAttachment>> openReplyFiles(const SecureReply& r, ByteView key);
// HKDF-SHA-256 of the content key, no salt, info kSecureReplyFilesTag, 32 bytes.
Result<Bytes> replyFilesKey(ByteView content_key);

Result<std::vector<SecureAttachment>> ParseReplyFiles(ByteView plain, std::string_view thread);
Status checkReplyFiles(const std::vector<SecureAttachment>& files);
Status checkReplyFileName(std::string_view name);

// The strict readers of the decrypted texts.
Result<json::value> parseStrictJSON(std::string_view text);
bool strictBase64(std::string_view text);
Result<ReplyContent> parseReplyText(ByteView plain);
Result<ReplyFiles> parseReplyFilesPlain(ByteView plain);

bool ReplyMatchesEnvelope(const SecureReply& r, std::string_view envelope,
                          std::string_view address);

// CR LF and lone CR made LF, trailing spaces, tabs and U+00A0 removed from each line, runs of
// three or more LF made two, white space trimmed at both ends.
std::string canonicalMail(std::string_view text);
std::string ReplyMailBody(std::string_view envelope, std::string_view id);
bool IsReplyMail(std::string_view mail, std::string_view id);
std::optional<std::string> ExtractReplyID(std::string_view text);

}  // namespace corvane::protect
