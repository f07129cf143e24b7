// The secure message: a message with its files, sealed so that a recipient without keys of their
// own can read it in a gateway's secure viewer. Opening it takes three keys:
//   the link key    32 random bytes carried only in the link's fragment, never sent to the network
//   the server key  32 random bytes sealed in a gate secret for each gateway's viewer key
//   the pass key    derived from the passphrase, 32 zero bytes without one
// The content key is wrapped under OpenKey(link, server, pass) (wrap_link) and sealed for the
// sender's own X25519 key (wrap_sender), so the sender can reopen the message and check replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace corvane::protect {

// Domain-separation tags, written raw.
inline constexpr std::string_view kSecureTag = "corvane-secure:v1";
inline constexpr std::string_view kSecureRecordTag = "corvane-secure-record:v1";
inline constexpr std::string_view kSecureContentTag = "corvane-secure-content:v1";
inline constexpr std::string_view kSecurePassTag = "corvane-secure-pass:v1";
inline constexpr std::string_view kSecureOpenTag = "corvane-secure-open:v1";
inline constexpr std::string_view kSecureKeyCommitTag = "corvane-secure-ck:v1";
inline constexpr std::string_view kSecureLinkAuthTag = "corvane-secure-link-auth:v1";
inline constexpr std::string_view kSecureSenderTag = "corvane-secure-sender:v1";
inline constexpr std::string_view kSecureGateTag = "corvane-secure-gate:v1";
inline constexpr std::string_view kSecureRevokeTag = "corvane-secure-revoke:v1";
inline constexpr std::string_view kViewerKeyTag = "corvane-viewer-key:v1";

using ::corvane::kNanosPerDay;
using ::corvane::kNanosPerHour;
inline constexpr int64_t kSecureMinLifetime = kNanosPerHour;
inline constexpr int64_t kSecureMaxLifetime = 90 * kNanosPerDay;
inline constexpr int64_t kSecureDefaultLifetime = 30 * kNanosPerDay;

inline constexpr size_t kSecureMaxGates = 8;
inline constexpr size_t kSecureMaxRecipients = 20;
inline constexpr size_t kSecureMaxFiles = 20;
inline constexpr size_t kSecureMinCT = 16;
inline constexpr size_t kSecureMaxCT = 14680064;  // 14,336 KB
inline constexpr size_t kSecureMaxBox = 16384;
inline constexpr size_t kSecureWrapLinkSize = 60;
inline constexpr size_t kSecureWrapSenderSize = 92;
inline constexpr size_t kGateSecretSize = 6144;
inline constexpr uint32_t kPassKeyRounds = 600000;

// One file of a secure message or reply. JSON: "name", "type" (left out when empty), "data".
struct SecureAttachment {
  std::string name;
  std::string type;
  Bytes data;

  json::value ToJSON() const;
  static Result<SecureAttachment> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
  bool operator==(const SecureAttachment&) const = default;
};

// The plaintext of a secure message.
struct SecurePayload {
  std::string from;       // canonical sending address
  std::string from_name;  // left out when empty
  std::vector<std::string> to;
  std::vector<std::string> cc;  // left out when empty
  std::string subject;
  std::string body;
  std::string sent;                           // RFC 3339, UTC, whole seconds, "Z"
  std::vector<SecureAttachment> attachments;  // left out when empty, at most 20
  std::string ref;                            // left out when empty; never set by the agent

  json::value ToJSON() const;
  static Result<SecurePayload> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
  bool operator==(const SecurePayload&) const = default;
};

// The gate secret sealed for one gateway's viewer key.
struct SecureGate {
  Bytes gateway_pub;  // Ed25519, 32 bytes, unique within a message
  Bytes viewer_pub;   // X25519, 32 bytes
  Bytes box;          // 1 to 16,384 bytes

  json::value ToJSON() const;
  static Result<SecureGate> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
  bool operator==(const SecureGate&) const = default;
};

// What each gateway learns: the server key, the recipients and the check of the link key.
struct GateSecret {
  Bytes k_server;                       // "k"
  Bytes k_rcpt;                         // "r", used for nothing else by the agent
  std::string link_check;               // "link"
  std::vector<std::string> recipients;  // "to"
  std::vector<std::string> hidden;      // "hidden", left out when empty
  std::string record;                   // "record": hex of RecordHash
  std::string pad;                      // "pad", left out when empty

  json::value ToJSON() const;
  static Result<GateSecret> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

struct SecureMessage {
  int64_t v = 0;
  std::string id;
  std::string sender;
  Bytes sender_pub;
  std::string from_email;
  Bytes reply_pub;
  bool pass = false;
  int64_t ts_nano = 0;
  int64_t expires_nano = 0;
  std::vector<SecureGate> gates;
  Bytes iv;
  Bytes ct;
  Bytes wrap_link;
  Bytes wrap_sender;
  std::string key_commit;
  Bytes signature;

  // prefix, Sender, sender_pub, from_email, reply_pub (length-prefixed), Pass (flag), ts_nano,
  // expires_nano (u64), ContentHash(IV, CT), wrap_link, wrap_sender, KeyCommit (length-prefixed).
  Bytes core(std::string_view prefix) const;
  Bytes RecordHash() const;
  // core(kSecureTag), u32 gate count, then each gate's gateway_pub, viewer_pub, Box.
  Bytes Signable() const;
  std::string DeriveID() const;
  size_t Size() const;
  Status Verify() const;

  json::value ToJSON() const;
  // A JSON null is the absent record.
  static Result<SecureMessage> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
  bool operator==(const SecureMessage&) const = default;
};

// A record that may be absent: the absent one fails first ("protect: nil secure message").
Status VerifySecureMessage(const SecureMessage* m);

// The sender's withdrawal of a message.
struct SecureRevocation {
  std::string id;
  std::string sender;
  Bytes sender_pub;
  int64_t ts_nano = 0;
  Bytes signature;

  // tag, ID, Sender, sender_pub (length-prefixed), ts_nano (u64)
  Bytes Signable() const;
  json::value ToJSON() const;
  static Result<SecureRevocation> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// A gateway's published X25519 viewer key, signed by its Ed25519 gateway key.
struct ViewerKey {
  Bytes gateway_pub;
  Bytes viewer_pub;
  std::string domain;  // at most 253 bytes
  int64_t ts_nano = 0;
  Bytes signature;

  // tag, gateway_pub, viewer_pub, Domain trimmed and lower-cased (length-prefixed), ts_nano (u64)
  Bytes Signable() const;
  Status Verify() const;
  json::value ToJSON() const;
  static Result<ViewerKey> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

namespace internal {
// The layouts with ContentHash(IV, CT) given, so that a large CT is hashed once for all of them.
Bytes CoreWith(const SecureMessage& m, std::string_view prefix, ByteView content_hash);
Bytes SignableWith(const SecureMessage& m, ByteView content_hash);
}  // namespace internal

}  // namespace corvane::protect
