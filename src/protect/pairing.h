// Pairing primitives for linking a new device to an account: the device commits to its keys and a
// secret before any account computer picks a nonce, and both sides then show a six-digit code
// that depends on the keys, the secret and the nonce. The account computer's requests to the node
// service are signed over the bytes built here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "protect/record_codec.h"

namespace corvane::protect {

inline constexpr std::string_view kPairCommitTag = "corvane-pair-commit:v1";
inline constexpr std::string_view kPairCodeTag = "corvane-pair-code:v1";
inline constexpr std::string_view kPairListTag = "corvane-pair-list:v1";
inline constexpr std::string_view kPairNonceTag = "corvane-pair-nonce:v1";
inline constexpr std::string_view kPairCloseTag = "corvane-pair-close:v1";

// A new device's request to join an account, as it sends it and as the node service returns it.
// Field order is the JSON order; bytes travel as standard base64, times as decimal strings,
// optional members are left out when empty.
struct PairRequest {
  std::string id;       // assigned by the node service; empty when first sent
  std::string account;  // the account address the device asks to join
  std::string email;    // the account's e-mail address, canonical
  std::string name;     // the device's name
  Bytes ed_pub;         // 32 bytes
  Bytes enc_pub;        // 32 bytes
  Bytes commit;         // PairCommit, 32 bytes
  Bytes nonce;          // the answering account computer's nonce, once there is one
  Bytes reveal;         // the device's secret r, once revealed
  bool closed = false;
  int64_t created = 0;  // set by the node service

  json::value ToJSON() const;
  static Result<PairRequest> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)

  bool operator==(const PairRequest&) const = default;
};

// A request signed by the account key. Its form follows from the endpoint it goes to:
// list (no ID, no Nonce), nonce (ID and Nonce), close (ID, no Nonce).
struct PairSigned {
  std::string account;
  Bytes account_pub;  // 32 bytes
  std::string id;
  Bytes nonce;
  int64_t ts_nano = 0;
  Bytes signature;  // 64 bytes

  json::value ToJSON() const;
  static Result<PairSigned> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)

  bool operator==(const PairSigned&) const = default;
};

// SHA-256 of: tag | account lower-cased | edPub | encPub | r (each length-prefixed).
Bytes PairCommit(std::string_view account, ByteView ed_pub, ByteView enc_pub, ByteView r);

// SHA-256 of: tag | account lower-cased | edPub | encPub | r | nonce (each length-prefixed); its
// first 8 bytes as a big-endian integer modulo 1,000,000, as exactly six digits.
std::string PairCode(std::string_view account, ByteView ed_pub, ByteView enc_pub, ByteView r,
                     ByteView nonce);

// Signable bytes; t is 8 bytes big-endian.
//   list:  tag | account lower-cased | t                       (no identifier field at all)
//   nonce: tag | account lower-cased | id | nonce | t
//   close: tag | account lower-cased | id | t
Bytes PairListSignable(std::string_view account, int64_t ts);
Bytes PairNonceSignable(std::string_view account, std::string_view id, ByteView nonce,
                        int64_t ts);
Bytes PairCloseSignable(std::string_view account, std::string_view id, int64_t ts);


}  // namespace corvane::protect
