// The attestation: a sender's signed statement that a message with a given body went from a given
// address at a given time to given recipients with a given subject. Three forms share one record:
//   v1  one recipient and the subject in the clear (accepted, never made)
//   v2  one recipient in the clear, the subject as a salted hash
//   v3  salted recipient hashes and a salted subject hash
// The form is chosen by which fields are filled: Recipients (v3), else subject_hash (v2), else v1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "protect/record_codec.h"

namespace corvane::protect {

// The signature footer line of a signed message starts with this prefix, then the record's ID.
inline constexpr std::string_view kSignaturePrefix = "corvane-signature:v1:";

inline constexpr size_t kMaxSubjectBytes = 998;
inline constexpr size_t kMaxAttestationRecipients = 200;

// Domain-separation tags. The v2 tag also salts the subject hash.
inline constexpr std::string_view kAttestationV1Tag = "corvane-attestation:v1";
inline constexpr std::string_view kAttestationV2Tag = "corvane-attestation:v2-subject-hash";
inline constexpr std::string_view kAttestationV3Tag = "corvane-attestation:v3-recipients";
inline constexpr std::string_view kRecipientTag = "corvane-recipient:v3";

struct AddressedResult {
  bool addressed = false;   // one of the addresses is among the recipient hashes
  bool applicable = false;  // the record carries recipient hashes at all (v3)
  bool operator==(const AddressedResult&) const = default;
};

// Field order is the JSON order.
struct Attestation {
  std::string id;                       // DeriveAttestationID, 64 lower-case hex
  std::string sender;                   // hex of the hash of sender_pub
  Bytes sender_pub;                     // Ed25519, 32 bytes
  std::string from_email;               // canonical
  std::string to_email;                 // v1, v2: canonical recipient; v3: empty
  std::string subject;                  // v1 only, at most 998 bytes
  std::string subject_hash;             // v2, v3
  std::vector<std::string> recipients;  // v3: sorted, distinct, at most 200
  std::string body_hash;
  bool encrypted = false;
  int64_t ts_nano = 0;
  Bytes signature;  // Ed25519 over the signable bytes of the record's form

  // Success, or the error of the first failing check.
  Status Verify(const crypto::Hasher& hasher) const;

  // Whether one of `addresses` is a recipient; not applicable to records without recipient hashes.
  AddressedResult AddressedTo(const crypto::Hasher& hasher,
                              std::span<const std::string> addresses) const;

  // JSON form: byte fields standard base64, ts_nano a decimal string, subject_hash and
  // recipients left out when empty. A JSON null is the absent record: "protect: nil attestation".
  // DecodeRecord<Attestation> reads one from JSON text.
  json::value ToJSON() const;
  static Result<Attestation> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)

  bool operator==(const Attestation&) const = default;

 private:
  Status VerifyRecipients() const;
};

// A record that may be absent, as a JSON null decodes: the absent one fails first.
Status VerifyAttestation(const Attestation* a, const crypto::Hasher& hasher);

// Subject as compared across replies and forwards: trimmed, lower-cased, reply and forward
// prefixes removed, runs of spaces and tabs made one space.
std::string NormalizeSubject(std::string_view subject);

// The message text as hashed: line ends made LF, the signature footer (with its "--" separator)
// and the content of quoted lines removed, white space runs and blank-line runs collapsed, trimmed.
std::string CanonicalBody(std::string_view text);

// Hex of the first 32 bytes of H(CanonicalBody(text)).
std::string HashBody(const crypto::Hasher& hasher, std::string_view text);

// HashBody of a text given in pieces as it arrives, each ending with an LF but the last. A text
// with a footer's prefix somewhere is not hashed here: Final gives "" and HashBody of the whole
// text is needed.
class BodyHashStream {
 public:
  explicit BodyHashStream(const crypto::Hasher& hasher);
  ~BodyHashStream();
  BodyHashStream(const BodyHashStream&) = delete;
  BodyHashStream& operator=(const BodyHashStream&) = delete;
  void Add(std::string_view piece);
  std::string Final();  // once

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Hashes salted with the sender's address and the record's time.
std::string SubjectHashFor(const crypto::Hasher& hasher, std::string_view sender,
                           std::string_view subject, int64_t ts);
std::string RecipientHashFor(const crypto::Hasher& hasher, std::string_view sender,
                             std::string_view address, int64_t ts);
// One hash per distinct address, sorted ascending by byte value.
std::vector<std::string> RecipientHashes(const crypto::Hasher& hasher, std::string_view sender,
                                         std::span<const std::string> addresses, int64_t ts);

// Signable bytes of the three forms. Text fields are u32 big-endian length then bytes, the flag
// one byte, the time 8 bytes big-endian.
//   v3: tag | sender | from | u32 count | each recipient hash | subject hash | body hash |
//       encrypted | ts
Bytes AttestationSignableRecipients(std::string_view sender, std::string_view from,
                                    std::span<const std::string> recipients,
                                    std::string_view subject_hash, std::string_view body_hash,
                                    bool encrypted, int64_t ts);
//   v2: tag | sender | from | to | subject hash | body hash | encrypted | ts
Bytes AttestationSignableHashed(std::string_view sender, std::string_view from,
                                std::string_view to, std::string_view subject_hash,
                                bool encrypted, std::string_view body_hash, int64_t ts);
//   v1: tag | sender | from | to | subject | body hash | encrypted | ts
Bytes AttestationSignable(std::string_view sender, std::string_view from, std::string_view to,
                          std::string_view subject, bool encrypted, std::string_view body_hash,
                          int64_t ts);

// Hex of the first 32 bytes of H(signable bytes of the record's form).
std::string DeriveAttestationID(const crypto::Hasher& hasher, const Attestation& a);


namespace internal {
// The signable bytes of the form that the record's fields select.
Bytes AttestationSignableOf(const Attestation& a);
}  // namespace internal

}  // namespace corvane::protect
