// Organisation records. Two independent chains:
//  - domain records: a gateway vouches (OrgDomain) that an organisation runs an e-mail domain,
//    whose administrator may then issue mailbox proofs for it and whose recovery key may hold
//    members' escrowed phrases;
//  - verified organisations: a root verification key certifies intermediates
//    (VerifyIntermediate), an intermediate certifies an organisation's legal identity for a domain
//    (OrgVerified); either can be withdrawn (OrgVerifiedRevocation, VerifyKeyRevocation).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "protect/record_codec.h"

namespace corvane::protect {

inline constexpr char kOrgDomainTag[] = "corvane-org-domain:v1";
inline constexpr char kOrgMailboxProofTag[] = "corvane-org-mailbox-proof:v1";
inline constexpr char kVerifyIntermediateTag[] = "corvane-verify-intermediate:v1";
inline constexpr char kOrgVerifiedTag[] = "corvane-org-verified:v1";
inline constexpr char kOrgVerifiedRevocationTag[] = "corvane-org-verified-revocation:v1";
inline constexpr char kVerifyKeyRevocationTag[] = "corvane-verify-key-revocation:v1";

inline constexpr int64_t kDayNanos = 86'400'000'000'000;
inline constexpr int64_t kMaxOrgTermNanos = 400 * kDayNanos;       // OrgDomain, intermediates
inline constexpr int64_t kMaxVerifiedTermNanos = 100 * kDayNanos;  // OrgVerified
inline constexpr size_t kMaxOrgNameBytes = 120;
inline constexpr size_t kMaxLegalNameBytes = 160;
inline constexpr size_t kMaxRegNoBytes = 64;

// Root verification keys as 64-character hex texts.
using VerifyRoots = std::span<const std::string>;

// The built-in root verification keys (build setting CORVANE_VERIFY_ROOTS): a trust anchor, the
// same wherever it is used.
const std::vector<std::string>& BuiltinVerifyRoots();

// Whether the hex form of `key` equals one of `roots`, ignoring case.
bool IsVerifyRoot(ByteView key, VerifyRoots roots = BuiltinVerifyRoots());

// Lower-case and, written behind "x@", a valid e-mail address (protect/email.h).
bool ValidDomain(std::string_view domain);

// A gateway's statement that an organisation runs Domain; signed by gateway_pub.
struct OrgDomain {
  std::string domain;
  std::string name;
  Bytes admin_pub;
  Bytes recovery_pub;  // JSON: left out when empty
  int64_t ts_nano = 0;
  int64_t expires_nano = 0;
  Bytes gateway_pub;
  Bytes signature;

  Status Verify() const;
  bool InForce(int64_t now) const { return now >= ts_nano && now < expires_nano; }
  json::value ToJSON() const;
  static Result<OrgDomain> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// A root's certificate of an intermediate verification key; signed by root_pub.
struct VerifyIntermediate {
  Bytes pub;
  Bytes root_pub;
  int64_t not_before_nano = 0;
  int64_t not_after_nano = 0;
  Bytes signature;

  // Does not ask whether the term covers the present; the records it signs are held to it.
  Status Verify(VerifyRoots roots = BuiltinVerifyRoots()) const;
  json::value ToJSON() const;
  static Result<VerifyIntermediate> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// An intermediate's certificate of an organisation's legal identity for Domain.
struct OrgVerified {
  std::string domain;
  std::string legal_name;
  std::string country;
  std::string reg_no;  // JSON: left out when empty
  Bytes admin_pub;
  int64_t ts_nano = 0;
  int64_t expires_nano = 0;
  std::shared_ptr<const VerifyIntermediate> intermediate;
  Bytes signature;

  Status Verify(VerifyRoots roots = BuiltinVerifyRoots()) const;
  bool InForce(int64_t now) const { return now >= ts_nano && now < expires_nano; }
  json::value ToJSON() const;
  static Result<OrgVerified> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// Withdraws Domain's verification from ts_nano on; signed by an intermediate or a root.
struct OrgVerifiedRevocation {
  std::string domain;
  int64_t ts_nano = 0;
  Bytes signer_pub;
  std::shared_ptr<const VerifyIntermediate> intermediate;  // JSON: left out when absent
  Bytes signature;

  Status Verify(VerifyRoots roots = BuiltinVerifyRoots()) const;
  json::value ToJSON() const;
  static Result<OrgVerifiedRevocation> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// A root's withdrawal of an intermediate key as a whole.
struct VerifyKeyRevocation {
  Bytes pub;
  Bytes root_pub;
  int64_t ts_nano = 0;
  Bytes signature;

  Status Verify(VerifyRoots roots = BuiltinVerifyRoots()) const;
  json::value ToJSON() const;
  static Result<VerifyKeyRevocation> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// The node service's answer about one domain's verification; every member may be absent.
struct VerifiedState {
  std::shared_ptr<const OrgVerified> record;                // JSON: left out when absent
  std::shared_ptr<const OrgVerifiedRevocation> revocation;  // likewise
  std::vector<std::shared_ptr<const VerifyKeyRevocation>> keys_revoked;  // left out when empty

  // The record when the whole chain holds for `domain` and `admin_pub` at `now`, else null.
  std::shared_ptr<const OrgVerified> VerifiedOrg(std::string_view domain, ByteView admin_pub,
                                                 int64_t now,
                                                 VerifyRoots roots = BuiltinVerifyRoots()) const;
  json::value ToJSON() const;
  static Result<VerifiedState> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// The same operations on a record that may be absent (null).
Status Verify(const OrgDomain* org);
Status Verify(const VerifyIntermediate* cert, VerifyRoots roots = BuiltinVerifyRoots());
Status Verify(const OrgVerified* record, VerifyRoots roots = BuiltinVerifyRoots());
Status Verify(const OrgVerifiedRevocation* revocation, VerifyRoots roots = BuiltinVerifyRoots());
Status Verify(const VerifyKeyRevocation* revocation, VerifyRoots roots = BuiltinVerifyRoots());
std::shared_ptr<const OrgVerified> VerifiedOrg(const VerifiedState* state, std::string_view domain,
                                               ByteView admin_pub, int64_t now,
                                               VerifyRoots roots = BuiltinVerifyRoots());

// Signable bytes. Domains are lower-cased here; the e-mail of an organisation proof is put in
// canonical form and its address trimmed and lower-cased, as for a gateway's proof.
Bytes OrgDomainSignable(const OrgDomain& org);
Bytes OrgProofSignable(std::string_view email, std::string_view address, ByteView signer_pub,
                       int64_t ts_nano, int64_t expires_nano);
Bytes VerifyIntermediateSignable(const VerifyIntermediate& cert);
Bytes OrgVerifiedSignable(const OrgVerified& record);
Bytes OrgVerifiedRevocationSignable(const OrgVerifiedRevocation& revocation);
Bytes VerifyKeyRevocationSignable(const VerifyKeyRevocation& revocation);

}  // namespace corvane::protect
