#include "protect/identity.h"

#include "base/text.h"
#include "protect/email.h"
#include "protect/hash.h"

namespace corvane::protect {
namespace {

using internal::Signable;

constexpr size_t kKeySize = crypto::kEd25519PublicSize;

bool isCanonical(std::string_view email) { return email == NormalizeEmail(email); }

// A revocation withdraws a certificate of the same device key and account when it is not older.
bool withdraws(const DeviceRevocation& r, const DeviceCert& c) {
  return r.EdPub == c.EdPub && EqualFold(r.Account, c.Account) && r.TsNano >= c.TsNano;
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
      .Field(NormalizeEmail(c.Email))
      .Field(ToLowerSimple(c.Account))
      .Field(c.EdPub)
      .Field(c.EncPub)
      .Field(c.Name)
      .Time(c.TsNano)
      .Take();
}

Bytes DeviceRevocationSignable(const DeviceRevocation& r) {
  return Signable(kDeviceRevocationTag)
      .Field(NormalizeEmail(r.Email))
      .Field(ToLowerSimple(r.Account))
      .Field(r.EdPub)
      .Time(r.TsNano)
      .Take();
}

Bytes EscrowSignable(const RecoveryEscrow& e) {
  return Signable(kRecoveryEscrowTag)
      .Field(NormalizeEmail(e.Email))
      .Field(ToLowerSimple(e.Address))
      .Field(ToLowerSimple(e.Domain))
      .Field(e.Sealed)
      .Time(e.TsNano)
      .Take();
}

// ---- Checks ----

Status accountKeyCheck(const crypto::Hasher& hasher, std::string_view email,
                       std::string_view account, ByteView account_pub) {
  if (!ValidEmail(email) || !isCanonical(email)) return Error("protect: invalid e-mail address");
  if (account_pub.size() != kKeySize) return Error("protect: bad account key length");
  if (!EqualFold(account, KeyAddress(hasher, account_pub)))
    return Error("protect: the account address is not the hash of its key");
  return Ok();
}

Status Verify(const Binding* b, const crypto::Hasher& hasher) {
  if (b == nullptr) return Error("protect: nil binding");
  if (!ValidEmail(b->Email)) return Error("protect: invalid e-mail address");
  if (!isCanonical(b->Email)) return Error("protect: e-mail is not in canonical form");
  if (b->Display.size() > kMaxDisplayBytes) return Error("protect: display name too long");
  if (b->EdPub.size() != kKeySize || b->EncPub.size() != crypto::kX25519Size)
    return Error("protect: bad key length");
  if (!EqualFold(b->Address, KeyAddress(hasher, b->EdPub)))
    return Error("protect: address is not the hash of its signing key");
  const Bytes msg =
      BindingSignable(b->Email, b->Address, b->Display, b->EdPub, b->EncPub, b->TsNano);
  if (!crypto::Verify(msg, b->Signature, b->EdPub))
    return Error("protect: binding signature verification failed");
  return Ok();
}

Status Verify(const MailboxProof* p) {
  if (p == nullptr) return Error("protect: nil mailbox proof");
  if (!ValidEmail(p->Email) || !isCanonical(p->Email))
    return Error("protect: invalid e-mail address in proof");
  if (p->GatewayPub.size() != kKeySize) return Error("protect: bad gateway key length");
  if (p->TsNano >= p->ExpiresNano) return Error("protect: proof expires before it was issued");
  if (p->OrgAuth) return p->verifyOrg();
  const Bytes msg = ProofSignable(p->Email, p->Address, p->GatewayPub, p->TsNano, p->ExpiresNano);
  if (!crypto::Verify(msg, p->Signature, p->GatewayPub))
    return Error("protect: mailbox proof signature verification failed");
  return Ok();
}

bool TrustedBy(const MailboxProof* p, const TrustTest& trust, int64_t now) {
  if (p == nullptr || !trust || p->Expired(now)) return false;
  if (!p->OrgAuth) return trust(p->GatewayPub);
  // An organisation's own proof is as good as the gateway that vouched for the organisation,
  // and only while the organisation record is in force.
  if (!p->OrgAuth->InForce(now)) return false;
  return trust(p->OrgAuth->GatewayPub);
}

Status Verify(const DeviceCert* c, const crypto::Hasher& hasher) {
  if (c == nullptr) return Error("protect: nil device certificate");
  if (Status s = accountKeyCheck(hasher, c->Email, c->Account, c->AccountPub); !s) return s;
  if (c->EdPub.size() != kKeySize || c->EncPub.size() != crypto::kX25519Size ||
      c->Name.size() > kMaxDeviceNameBytes)
    return Error("protect: a malformed device");
  if (c->EdPub == c->AccountPub) return Error("protect: the account key is not a device of itself");
  if (!crypto::Verify(DeviceSignable(*c), c->Signature, c->AccountPub))
    return Error("protect: the device certificate's signature does not verify");
  return Ok();
}

Status Verify(const DeviceRevocation* r, const crypto::Hasher& hasher) {
  if (r == nullptr) return Error("protect: nil device revocation");
  if (Status s = accountKeyCheck(hasher, r->Email, r->Account, r->AccountPub); !s) return s;
  if (r->EdPub.size() != kKeySize) return Error("protect: a malformed device key");
  if (!crypto::Verify(DeviceRevocationSignable(*r), r->Signature, r->AccountPub))
    return Error("protect: the device revocation's signature does not verify");
  return Ok();
}

Status Verify(const RecoveryEscrow* e, const crypto::Hasher& hasher) {
  if (e == nullptr) return Error("protect: nil escrow");
  if (!ValidEmail(e->Email) || !isCanonical(e->Email) || e->Domain != domainOf(e->Email))
    return Error("protect: the escrow's address and domain do not agree");
  if (e->Sealed.empty() || e->Sealed.size() > kMaxSealedBytes)
    return Error("protect: the sealed phrase is missing or too large");
  if (e->EdPub.size() != kKeySize) return Error("protect: bad escrow key length");
  if (!EqualFold(e->Address, KeyAddress(hasher, e->EdPub)))
    return Error("protect: the escrow's address is not the hash of its key");
  if (!crypto::Verify(EscrowSignable(*e), e->Signature, e->EdPub))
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
  return KeyAddress(hasher, EdPub);
}

// ---- Identity queries ----

std::string_view Level(const Identity* id, int64_t now, const TrustTest& trust) {
  if (id == nullptr || !id->Binding) return kLevelNone;
  if (id->Proof && EqualFold(id->Proof->Address, id->Binding->Address) &&
      id->Proof->TrustedBy(trust, now))
    return kLevelVerified;
  return kLevelClaimed;
}

std::shared_ptr<const DeviceCert> DeviceFor(const Identity* id, const crypto::Hasher& hasher,
                                            std::string_view address, int64_t at) {
  if (id == nullptr || !id->Binding) return nullptr;
  for (const auto& cert : id->Devices) {
    if (!cert || !EqualFold(cert->Account, id->Binding->Address) || at < cert->TsNano ||
        !EqualFold(cert->Address(hasher), address))
      continue;
    bool withdrawn = false;
    for (const auto& rev : id->DeviceRevocations) {
      if (rev && withdraws(*rev, *cert) && at >= rev->TsNano) {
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
  if (id == nullptr || !id->Binding) return out;
  for (const auto& cert : id->Devices) {
    if (!cert || !EqualFold(cert->Account, id->Binding->Address)) continue;
    bool withdrawn = false;
    for (const auto& rev : id->DeviceRevocations) {
      if (rev && withdraws(*rev, *cert)) {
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
  c.Text("email", b.Email);
  c.Text("address", b.Address);
  c.Text("display", b.Display, Empty::kOmit);
  c.Base64("ed_pub", b.EdPub);
  c.Base64("enc_pub", b.EncPub);
  c.Time("ts_nano", b.TsNano);
  c.Base64("signature", b.Signature);
}

template <typename Codec, typename Self>
void MailboxProof::Fields(Codec& c, Self& p) {
  c.Text("email", p.Email);
  c.Text("address", p.Address);
  c.Base64("gateway_pub", p.GatewayPub);
  c.Time("ts_nano", p.TsNano);
  c.Time("expires_nano", p.ExpiresNano);
  c.Base64("signature", p.Signature);
  c.Record("org_auth", p.OrgAuth, Empty::kOmit);
}

template <typename Codec, typename Self>
void KeyChange::Fields(Codec& c, Self& k) {
  c.Text("address", k.Address);
  c.Time("until_ts", k.UntilTs);
}

template <typename Codec, typename Self>
void DeviceCert::Fields(Codec& c, Self& d) {
  c.Text("email", d.Email);
  c.Text("account", d.Account);
  c.Base64("account_pub", d.AccountPub);
  c.Base64("ed_pub", d.EdPub);
  c.Base64("enc_pub", d.EncPub);
  c.Text("name", d.Name);
  c.Time("ts_nano", d.TsNano);
  c.Base64("signature", d.Signature);
}

template <typename Codec, typename Self>
void DeviceRevocation::Fields(Codec& c, Self& d) {
  c.Text("email", d.Email);
  c.Text("account", d.Account);
  c.Base64("account_pub", d.AccountPub);
  c.Base64("ed_pub", d.EdPub);
  c.Time("ts_nano", d.TsNano);
  c.Base64("signature", d.Signature);
}

template <typename Codec, typename Self>
void RecoveryEscrow::Fields(Codec& c, Self& e) {
  c.Text("email", e.Email);
  c.Text("address", e.Address);
  c.Text("domain", e.Domain);
  c.Text("sealed", e.Sealed);
  c.Time("ts_nano", e.TsNano);
  c.Base64("ed_pub", e.EdPub);
  c.Base64("signature", e.Signature);
}

template <typename Codec, typename Self>
void Identity::Fields(Codec& c, Self& id) {
  c.Record("binding", id.Binding);
  c.Record("proof", id.Proof, Empty::kOmit);
  c.Values("previous_keys", id.PreviousKeys, Empty::kOmit);
  c.Records("devices", id.Devices, Empty::kOmit);
  c.Records("device_revocations", id.DeviceRevocations, Empty::kOmit);
  c.Record("escrow", id.Escrow, Empty::kOmit);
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
