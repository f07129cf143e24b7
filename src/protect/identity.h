// The identity records of an e-mail address as the network keeps them: the binding of the address
// to the account's keys, a mailbox proof, device certificates and their withdrawals, the recovery
// escrow and the list of earlier keys. Each record has its JSON form, its signable bytes and its
// check; the checks never trust the node service and report the first fault they find.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "protect/org.h"
#include "protect/record_codec.h"

namespace corvane::protect {

inline constexpr char kBindingTag[] = "corvane-binding:v1";
inline constexpr char kMailboxProofTag[] = "corvane-mailbox-proof:v1";
inline constexpr char kDeviceTag[] = "corvane-device:v1";
inline constexpr char kDeviceRevocationTag[] = "corvane-device-revocation:v1";
inline constexpr char kRecoveryEscrowTag[] = "corvane-recovery-escrow:v1";

inline constexpr size_t kMaxDisplayBytes = 100;
inline constexpr size_t kMaxDeviceNameBytes = 60;
inline constexpr size_t kMaxSealedBytes = 4096;

// Answers whether a 32-byte signer key is trusted (a gateway the validators authorised). An empty
// function trusts nobody.
using TrustTest = std::function<bool(ByteView key)>;

// Binds an e-mail address to the account's keys; signed by ed_pub.
struct Binding {
  std::string email;
  std::string address;
  std::string display;  // JSON: left out when empty
  Bytes ed_pub;
  Bytes enc_pub;
  int64_t ts_nano = 0;
  Bytes signature;

  Status Verify(const crypto::Hasher& hasher) const;
  json::value ToJSON() const;
  static Result<Binding> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// A signer's statement that the holder of Address controlled the mailbox Email until expires_nano.
// The signer is a gateway, or with org_auth the administrator of the address's organisation.
struct MailboxProof {
  std::string email;
  std::string address;
  Bytes gateway_pub;
  int64_t ts_nano = 0;
  int64_t expires_nano = 0;
  Bytes signature;
  std::shared_ptr<const OrgDomain> org_auth;  // JSON: left out when absent

  // Checks the record and its signature, not whether the signer is trusted (TrustedBy).
  Status Verify() const;
  // The check of a proof made by an organisation for its own domain (org.cc).
  Status VerifyOrg() const;
  bool Expired(int64_t now) const { return now >= expires_nano; }
  bool TrustedBy(const TrustTest& trust, int64_t now) const;
  json::value ToJSON() const;
  static Result<MailboxProof> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// An earlier account address of the same e-mail address.
struct KeyChange {
  std::string address;
  int64_t until_ts = 0;

  json::value ToJSON() const;
  static Result<KeyChange> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// A further device of the account, with its own keys; signed by account_pub.
struct DeviceCert {
  std::string email;
  std::string account;
  Bytes account_pub;
  Bytes ed_pub;
  Bytes enc_pub;
  std::string name;
  int64_t ts_nano = 0;
  Bytes signature;

  Status Verify(const crypto::Hasher& hasher) const;
  // The device address of ed_pub.
  std::string Address(const crypto::Hasher& hasher) const;
  json::value ToJSON() const;
  static Result<DeviceCert> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// Withdraws the device ed_pub from ts_nano on; signed by account_pub.
struct DeviceRevocation {
  std::string email;
  std::string account;
  Bytes account_pub;
  Bytes ed_pub;
  int64_t ts_nano = 0;
  Bytes signature;

  Status Verify(const crypto::Hasher& hasher) const;
  json::value ToJSON() const;
  static Result<DeviceRevocation> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// The account's recovery phrase sealed for the organisation that runs Domain; signed by ed_pub.
struct RecoveryEscrow {
  std::string email;
  std::string address;
  std::string domain;
  std::string sealed;
  int64_t ts_nano = 0;
  Bytes ed_pub;
  Bytes signature;

  Status Verify(const crypto::Hasher& hasher) const;
  json::value ToJSON() const;
  static Result<RecoveryEscrow> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

inline constexpr std::string_view kLevelVerified = "verified";
inline constexpr std::string_view kLevelClaimed = "claimed";
inline constexpr std::string_view kLevelNone = "none";

// Everything the network holds for one e-mail address. The parts are shared, immutable records.
// The queries do not verify signatures: records are checked when they are fetched.
struct Identity {
  std::shared_ptr<const protect::Binding> binding;
  std::shared_ptr<const MailboxProof> proof;               // JSON: left out when absent
  std::vector<KeyChange> previous_keys;                    // JSON: left out when empty
  std::vector<std::shared_ptr<const DeviceCert>> devices;  // JSON: left out when empty
  std::vector<std::shared_ptr<const DeviceRevocation>> device_revocations;  // likewise
  std::shared_ptr<const RecoveryEscrow> escrow;  // JSON: left out when absent

  // kLevelVerified, kLevelClaimed or kLevelNone.
  std::string_view Level(int64_t now, const TrustTest& trust) const;
  // The certificate in force for the device `address` at time `at`, or null.
  std::shared_ptr<const DeviceCert> DeviceFor(const crypto::Hasher& hasher,
                                              std::string_view address, int64_t at) const;
  // The certificates of this account that no revocation withdraws, in list order.
  std::vector<std::shared_ptr<const DeviceCert>> ActiveDevices() const;

  json::value ToJSON() const;
  static Result<Identity> FromJSON(const json::value& v);
  template <typename Codec, typename Self>
  static void Fields(Codec& c, Self& self);  // the JSON members, both ways (record_codec.h)
};

// The same operations on a record that may be absent (null), as the network may leave it out.
Status Verify(const Binding* binding, const crypto::Hasher& hasher);
Status Verify(const MailboxProof* proof);
Status Verify(const DeviceCert* cert, const crypto::Hasher& hasher);
Status Verify(const DeviceRevocation* revocation, const crypto::Hasher& hasher);
Status Verify(const RecoveryEscrow* escrow, const crypto::Hasher& hasher);
bool TrustedBy(const MailboxProof* proof, const TrustTest& trust, int64_t now);
std::string_view Level(const Identity* identity, int64_t now, const TrustTest& trust);
std::shared_ptr<const DeviceCert> DeviceFor(const Identity* identity, const crypto::Hasher& hasher,
                                            std::string_view address, int64_t at);
std::vector<std::shared_ptr<const DeviceCert>> ActiveDevices(const Identity* identity);

// Signable bytes. E-mail addresses are put in canonical form here, and addresses lower-cased,
// so a record signs the same bytes however its texts were cased.
Bytes BindingSignable(std::string_view email, std::string_view address, std::string_view display,
                      ByteView ed_pub, ByteView enc_pub, int64_t ts_nano);
Bytes ProofSignable(std::string_view email, std::string_view address, ByteView signer_pub,
                    int64_t ts_nano, int64_t expires_nano);
Bytes DeviceSignable(const DeviceCert& cert);
Bytes DeviceRevocationSignable(const DeviceRevocation& revocation);
Bytes EscrowSignable(const RecoveryEscrow& escrow);

// The shared first checks of device certificates and revocations.
Status AccountKeyCheck(const crypto::Hasher& hasher, std::string_view email,
                       std::string_view account, ByteView account_pub);

}  // namespace corvane::protect
