#include "protect/identity.h"

#include "base/text.h"
#include "protect/email.h"
#include "protect/hash.h"

namespace corvane::protect {
namespace {

using internal::Signable;

constexpr size_t kKeySize = crypto::kEd25519PublicSize;

bool IsCanonical(std::string_view email) { return email == NormalizeEmail(email); }

// A revocation withdraws a certificate of the same device key and account when it is not older.
bool Withdraws(const DeviceRevocation& r, const DeviceCert& c) {
  return r.ed_pub == c.ed_pub && EqualFold(r.account, c.account) && r.ts_nano >= c.ts_nano;
}

}  // namespace

// ---- Signable bytes ----

Bytes BindingSignable(std::string_view email, std::string_view address, std::string_view display,
                      ByteView ed_pub, ByteView enc_pub, int64_t ts_nano) {
  return Signable(kBindingTag)
      .Field(NormalizeEmail(email))
      .Field(ToLowerSimple(TrimSpace(address)))
      .Field(display)
      .Field(ed_pub)
      .Field(enc_pub)
      .Time(ts_nano)
      .Take();
}

Bytes ProofSignable(std::string_view email, std::string_view address, ByteView signer_pub,
                    int64_t ts_nano, int64_t expires_nano) {
  return Signable(kMailboxProofTag)
      .Field(NormalizeEmail(email))
      .Field(ToLowerSimple(TrimSpace(address)))
      .Field(signer_pub)
      .Time(ts_nano)
      .Time(expires_nano)
      .Take();
}

Bytes DeviceSignable(const DeviceCert& c) {
  return Signable(kDeviceTag)
      .Field(NormalizeEmail(c.email))
      .Field(ToLowerSimple(c.account))
      .Field(c.ed_pub)
      .Field(c.enc_pub)
      .Field(c.name)
      .Time(c.ts_nano)
      .Take();
}

Bytes DeviceRevocationSignable(const DeviceRevocation& r) {
  return Signable(kDeviceRevocationTag)
      .Field(NormalizeEmail(r.email))
      .Field(ToLowerSimple(r.account))
      .Field(r.ed_pub)
      .Time(r.ts_nano)
      .Take();
}

Bytes EscrowSignable(const RecoveryEscrow& e) {
  return Signable(kRecoveryEscrowTag)
      .Field(NormalizeEmail(e.email))
      .Field(ToLowerSimple(e.address))
      .Field(ToLowerSimple(e.domain))
      .Field(e.sealed)
      .Time(e.ts_nano)
      .Take();
}

// ---- Checks ----

Status AccountKeyCheck(const crypto::Hasher& hasher, std::string_view email,
                       std::string_view account, ByteView account_pub) {
  if (!ValidEmail(email) || !IsCanonical(email)) return Error("protect: invalid e-mail address");
  if (account_pub.size() != kKeySize) return Error("protect: bad account key length");
  if (!EqualFold(account, KeyAddress(hasher, account_pub)))
    return Error("protect: the account address is not the hash of its key");
  return Ok();
}

Status Verify(const Binding* b, const crypto::Hasher& hasher) {
  if (b == nullptr) return Error("protect: nil binding");
  if (!ValidEmail(b->email)) return Error("protect: invalid e-mail address");
  if (!IsCanonical(b->email)) return Error("protect: e-mail is not in canonical form");
  if (b->display.size() > kMaxDisplayBytes) return Error("protect: display name too long");
  if (b->ed_pub.size() != kKeySize || b->enc_pub.size() != crypto::kX25519Size)
    return Error("protect: bad key length");
  if (!EqualFold(b->address, KeyAddress(hasher, b->ed_pub)))
    return Error("protect: address is not the hash of its signing key");
  const Bytes msg =
      BindingSignable(b->email, b->address, b->display, b->ed_pub, b->enc_pub, b->ts_nano);
  if (!crypto::Verify(msg, b->signature, b->ed_pub))
    return Error("protect: binding signature verification failed");
  return Ok();
}

Status Verify(const MailboxProof* p) {
  if (p == nullptr) return Error("protect: nil mailbox proof");
  if (!ValidEmail(p->email) || !IsCanonical(p->email))
    return Error("protect: invalid e-mail address in proof");
  if (p->gateway_pub.size() != kKeySize) return Error("protect: bad gateway key length");
  if (p->ts_nano >= p->expires_nano) return Error("protect: proof expires before it was issued");
  if (p->org_auth) return p->VerifyOrg();
  const Bytes msg =
      ProofSignable(p->email, p->address, p->gateway_pub, p->ts_nano, p->expires_nano);
  if (!crypto::Verify(msg, p->signature, p->gateway_pub))
    return Error("protect: mailbox proof signature verification failed");
  return Ok();
}

bool TrustedBy(const MailboxProof* p, const TrustTest& trust, int64_t now) {
  if (p == nullptr || !trust || p->Expired(now)) return false;
  if (!p->org_auth) return trust(p->gateway_pub);
  // An organisation's own proof is as good as the gateway that vouched for the organisation,
  // and only while the organisation record is in force.
  if (!p->org_auth->InForce(now)) return false;
  return trust(p->org_auth->gateway_pub);
}

Status Verify(const DeviceCert* c, const crypto::Hasher& hasher) {
  if (c == nullptr) return Error("protect: nil device certificate");
  if (Status s = AccountKeyCheck(hasher, c->email, c->account, c->account_pub); !s) return s;
  if (c->ed_pub.size() != kKeySize || c->enc_pub.size() != crypto::kX25519Size ||
      c->name.size() > kMaxDeviceNameBytes)
    return Error("protect: a malformed device");
  if (c->ed_pub == c->account_pub)
    return Error("protect: the account key is not a device of itself");
  if (!crypto::Verify(DeviceSignable(*c), c->signature, c->account_pub))
    return Error("protect: the device certificate's signature does not verify");
  return Ok();
}

Status Verify(const DeviceRevocation* r, const crypto::Hasher& hasher) {
  if (r == nullptr) return Error("protect: nil device revocation");
  if (Status s = AccountKeyCheck(hasher, r->email, r->account, r->account_pub); !s) return s;
  if (r->ed_pub.size() != kKeySize) return Error("protect: a malformed device key");
  if (!crypto::Verify(DeviceRevocationSignable(*r), r->signature, r->account_pub))
    return Error("protect: the device revocation's signature does not verify");
  return Ok();
}

Status Verify(const RecoveryEscrow* e, const crypto::Hasher& hasher) {
  if (e == nullptr) return Error("protect: nil escrow");
  if (!ValidEmail(e->email) || !IsCanonical(e->email) || e->domain != DomainOf(e->email))
    return Error("protect: the escrow's address and domain do not agree");
  if (e->sealed.empty() || e->sealed.size() > kMaxSealedBytes)
    return Error("protect: the sealed phrase is missing or too large");
  if (e->ed_pub.size() != kKeySize) return Error("protect: bad escrow key length");
  if (!EqualFold(e->address, KeyAddress(hasher, e->ed_pub)))
    return Error("protect: the escrow's address is not the hash of its key");
  if (!crypto::Verify(EscrowSignable(*e), e->signature, e->ed_pub))
    return Error("protect: the escrow's signature does not verify");
  return Ok();
}

Status Binding::Verify(const crypto::Hasher& hasher) const { return protect::Verify(this, hasher); }
Status MailboxProof::Verify() const { return protect::Verify(this); }
bool MailboxProof::TrustedBy(const TrustTest& trust, int64_t now) const {
  return protect::TrustedBy(this, trust, now);
}
Status DeviceCert::Verify(const crypto::Hasher& hasher) const {
  return protect::Verify(this, hasher);
}
Status DeviceRevocation::Verify(const crypto::Hasher& hasher) const {
  return protect::Verify(this, hasher);
}
Status RecoveryEscrow::Verify(const crypto::Hasher& hasher) const {
  return protect::Verify(this, hasher);
}

std::string DeviceCert::Address(const crypto::Hasher& hasher) const {
  return KeyAddress(hasher, ed_pub);
}

// ---- Identity queries ----

std::string_view Level(const Identity* id, int64_t now, const TrustTest& trust) {
  if (id == nullptr || !id->binding) return kLevelNone;
  if (id->proof && EqualFold(id->proof->address, id->binding->address) &&
      id->proof->TrustedBy(trust, now))
    return kLevelVerified;
  return kLevelClaimed;
}

std::shared_ptr<const DeviceCert> DeviceFor(const Identity* id, const crypto::Hasher& hasher,
                                            std::string_view address, int64_t at) {
  if (id == nullptr || !id->binding) return nullptr;
  for (const auto& cert : id->devices) {
    if (!cert || !EqualFold(cert->account, id->binding->address) || at < cert->ts_nano ||
        !EqualFold(cert->Address(hasher), address))
      continue;
    bool withdrawn = false;
    for (const auto& rev : id->device_revocations) {
      if (rev && Withdraws(*rev, *cert) && at >= rev->ts_nano) {
        withdrawn = true;
        break;
      }
    }
    if (!withdrawn) return cert;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const DeviceCert>> ActiveDevices(const Identity* id) {
  std::vector<std::shared_ptr<const DeviceCert>> out;
  if (id == nullptr || !id->binding) return out;
  for (const auto& cert : id->devices) {
    if (!cert || !EqualFold(cert->account, id->binding->address)) continue;
    bool withdrawn = false;
    for (const auto& rev : id->device_revocations) {
      if (rev && Withdraws(*rev, *cert)) {
        withdrawn = true;
        break;
      }
    }
    if (!withdrawn) out.push_back(cert);
  }
  return out;
}

std::string_view Identity::Level(int64_t now, const TrustTest& trust) const {
  return protect::Level(this, now, trust);
}
std::shared_ptr<const DeviceCert> Identity::DeviceFor(const crypto::Hasher& hasher,
                                                      std::string_view address, int64_t at) const {
  return protect::DeviceFor(this, hasher, address, at);
}
std::vector<std::shared_ptr<const DeviceCert>> Identity::ActiveDevices() const {
  return protect::ActiveDevices(this);
}

// ---- JSON ----

using internal::Empty;

template <typename Codec, typename Self>
void Binding::Fields(Codec& c, Self& b) {
  c.Text("email", b.email);
  c.Text("address", b.address);
  c.Text("display", b.display, Empty::kOmit);
  c.Base64("ed_pub", b.ed_pub);
  c.Base64("enc_pub", b.enc_pub);
  c.Time("ts_nano", b.ts_nano);
  c.Base64("signature", b.signature);
}

template <typename Codec, typename Self>
void MailboxProof::Fields(Codec& c, Self& p) {
  c.Text("email", p.email);
  c.Text("address", p.address);
  c.Base64("gateway_pub", p.gateway_pub);
  c.Time("ts_nano", p.ts_nano);
  c.Time("expires_nano", p.expires_nano);
  c.Base64("signature", p.signature);
  c.Record("org_auth", p.org_auth, Empty::kOmit);
}

template <typename Codec, typename Self>
void KeyChange::Fields(Codec& c, Self& k) {
  c.Text("address", k.address);
  c.Time("until_ts", k.until_ts);
}

template <typename Codec, typename Self>
void DeviceCert::Fields(Codec& c, Self& d) {
  c.Text("email", d.email);
  c.Text("account", d.account);
  c.Base64("account_pub", d.account_pub);
  c.Base64("ed_pub", d.ed_pub);
  c.Base64("enc_pub", d.enc_pub);
  c.Text("name", d.name);
  c.Time("ts_nano", d.ts_nano);
  c.Base64("signature", d.signature);
}

template <typename Codec, typename Self>
void DeviceRevocation::Fields(Codec& c, Self& d) {
  c.Text("email", d.email);
  c.Text("account", d.account);
  c.Base64("account_pub", d.account_pub);
  c.Base64("ed_pub", d.ed_pub);
  c.Time("ts_nano", d.ts_nano);
  c.Base64("signature", d.signature);
}

template <typename Codec, typename Self>
void RecoveryEscrow::Fields(Codec& c, Self& e) {
  c.Text("email", e.email);
  c.Text("address", e.address);
  c.Text("domain", e.domain);
  c.Text("sealed", e.sealed);
  c.Time("ts_nano", e.ts_nano);
  c.Base64("ed_pub", e.ed_pub);
  c.Base64("signature", e.signature);
}

template <typename Codec, typename Self>
void Identity::Fields(Codec& c, Self& id) {
  c.Record("binding", id.binding);
  c.Record("proof", id.proof, Empty::kOmit);
  c.Values("previous_keys", id.previous_keys, Empty::kOmit);
  c.Records("devices", id.devices, Empty::kOmit);
  c.Records("device_revocations", id.device_revocations, Empty::kOmit);
  c.Record("escrow", id.escrow, Empty::kOmit);
}

json::value Binding::ToJSON() const { return internal::WriteRecord(*this); }
Result<Binding> Binding::FromJSON(const json::value& v) {
  return internal::ReadRecord<Binding>(v, "binding");
}
json::value MailboxProof::ToJSON() const { return internal::WriteRecord(*this); }
Result<MailboxProof> MailboxProof::FromJSON(const json::value& v) {
  return internal::ReadRecord<MailboxProof>(v, "mailbox proof");
}
json::value KeyChange::ToJSON() const { return internal::WriteRecord(*this); }
Result<KeyChange> KeyChange::FromJSON(const json::value& v) {
  return internal::ReadRecord<KeyChange>(v, "key change");
}
json::value DeviceCert::ToJSON() const { return internal::WriteRecord(*this); }
Result<DeviceCert> DeviceCert::FromJSON(const json::value& v) {
  return internal::ReadRecord<DeviceCert>(v, "device certificate");
}
json::value DeviceRevocation::ToJSON() const { return internal::WriteRecord(*this); }
Result<DeviceRevocation> DeviceRevocation::FromJSON(const json::value& v) {
  return internal::ReadRecord<DeviceRevocation>(v, "device revocation");
}
json::value RecoveryEscrow::ToJSON() const { return internal::WriteRecord(*this); }
Result<RecoveryEscrow> RecoveryEscrow::FromJSON(const json::value& v) {
  return internal::ReadRecord<RecoveryEscrow>(v, "recovery escrow");
}
json::value Identity::ToJSON() const { return internal::WriteRecord(*this); }
Result<Identity> Identity::FromJSON(const json::value& v) {
  return internal::ReadRecord<Identity>(v, "identity");
}

}  // namespace corvane::protect
