#include "protect/org.h"

#include <iterator>

#include "base/encoding.h"
#include "base/text.h"
#include "corvane_config.h"
#include "crypto/crypto.h"
#include "protect/email.h"
#include "protect/identity.h"

namespace corvane::protect {
namespace {

using internal::Signable;

constexpr size_t kKeySize = crypto::kEd25519PublicSize;

// A term [from, to) that is not empty and at most `max` long.
bool termOK(int64_t from, int64_t to, int64_t max) {
  return from < to && internal::Span(from, to) <= static_cast<uint64_t>(max);
}

bool within(int64_t t, const VerifyIntermediate& cert) {
  return t >= cert.NotBeforeNano && t < cert.NotAfterNano;
}

bool countryCode(std::string_view c) {
  return c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z';
}

}  // namespace

const std::vector<std::string>& BuiltinVerifyRoots() {
  static const std::vector<std::string> roots(std::begin(config::kVerifyRootList),
                                              std::end(config::kVerifyRootList));
  return roots;
}

bool IsVerifyRoot(ByteView key, VerifyRoots roots) {
  const std::string hex = HexEncode(key);
  for (const std::string& root : roots)
    if (ASCIIEqualFold(hex, root)) return true;
  return false;
}

bool ValidDomain(std::string_view domain) {
  // Behind "x@", a domain that is valid and already in canonical form has no white space, no
  // capital and no "@" of its own.
  const std::string email = "x@" + std::string(domain);
  return ValidEmail(email) && NormalizeEmail(email) == email;
}

// ---- Signable bytes ----

Bytes OrgDomainSignable(const OrgDomain& o) {
  return Signable(kOrgDomainTag)
      .Field(ToLowerSimple(o.Domain))
      .Field(o.Name)
      .Field(o.AdminPub)
      .Field(o.RecoveryPub)
      .Time(o.TsNano)
      .Time(o.ExpiresNano)
      .Take();
}

Bytes OrgProofSignable(std::string_view email, std::string_view address, ByteView signer_pub,
                       int64_t ts_nano, int64_t expires_nano) {
  return Signable(kOrgMailboxProofTag)
      .Field(NormalizeEmail(email))
      .Field(ToLowerSimple(TrimSpace(address)))
      .Field(signer_pub)
      .Time(ts_nano)
      .Time(expires_nano)
      .Take();
}

Bytes VerifyIntermediateSignable(const VerifyIntermediate& c) {
  return Signable(kVerifyIntermediateTag)
      .Field(c.Pub)
      .Field(c.RootPub)
      .Time(c.NotBeforeNano)
      .Time(c.NotAfterNano)
      .Take();
}

Bytes OrgVerifiedSignable(const OrgVerified& r) {
  const ByteView intermediate_pub = r.Intermediate ? ByteView(r.Intermediate->Pub) : ByteView();
  return Signable(kOrgVerifiedTag)
      .Field(ToLowerSimple(r.Domain))
      .Field(r.LegalName)
      .Field(r.Country)
      .Field(r.RegNo)
      .Field(r.AdminPub)
      .Field(intermediate_pub)
      .Time(r.TsNano)
      .Time(r.ExpiresNano)
      .Take();
}

Bytes OrgVerifiedRevocationSignable(const OrgVerifiedRevocation& r) {
  return Signable(kOrgVerifiedRevocationTag)
      .Field(ToLowerSimple(r.Domain))
      .Field(r.SignerPub)
      .Time(r.TsNano)
      .Take();
}

Bytes VerifyKeyRevocationSignable(const VerifyKeyRevocation& r) {
  return Signable(kVerifyKeyRevocationTag).Field(r.Pub).Field(r.RootPub).Time(r.TsNano).Take();
}

// ---- Checks ----

Status Verify(const OrgDomain* o) {
  if (o == nullptr) return Error("protect: nil organisation record");
  if (!ValidDomain(o->Domain))
    return Error("protect: the organisation record names no valid domain");
  if (o->Name.size() > kMaxOrgNameBytes)
    return Error("protect: the organisation's name is too long");
  if (o->AdminPub.size() != kKeySize || o->GatewayPub.size() != kKeySize ||
      (!o->RecoveryPub.empty() && o->RecoveryPub.size() != crypto::kX25519Size))
    return Error("protect: a key in the organisation record has the wrong length");
  if (!termOK(o->TsNano, o->ExpiresNano, kMaxOrgTermNanos))
    return Error("protect: the organisation record's term is empty or too long");
  if (!crypto::Verify(OrgDomainSignable(*o), o->Signature, o->GatewayPub))
    return Error("protect: the organisation record's signature does not verify");
  return Ok();
}

// MailboxProof::Verify has already checked the e-mail address, the key length and that the
// proof is issued before it expires.
Status MailboxProof::verifyOrg() const {
  if (!OrgAuth) return Error("protect: an organisation proof without its organisation record");
  if (Status s = protect::Verify(OrgAuth.get()); !s) return s;
  if (domainOf(Email) != OrgAuth->Domain)
    return Error("protect: the organisation record is for another domain");
  if (OrgAuth->AdminPub != GatewayPub)
    return Error("protect: the proof is not signed by the organisation's administrator");
  if (!OrgAuth->InForce(TsNano))
    return Error("protect: the organisation record was not in force when the proof was made");
  if (!crypto::Verify(OrgProofSignable(Email, Address, GatewayPub, TsNano, ExpiresNano), Signature,
                      GatewayPub))
    return Error("protect: organisation mailbox proof signature verification failed");
  return Ok();
}

Status Verify(const VerifyIntermediate* c, VerifyRoots roots) {
  if (c == nullptr) return Error("protect: no intermediate certificate");
  if (c->Pub.size() != kKeySize || c->RootPub.size() != kKeySize)
    return Error("protect: an intermediate certificate key has the wrong length");
  if (!IsVerifyRoot(c->RootPub, roots))
    return Error("protect: the intermediate is not certified by a Corvane root");
  if (!termOK(c->NotBeforeNano, c->NotAfterNano, kMaxOrgTermNanos))
    return Error("protect: the intermediate's term is empty or too long");
  if (!crypto::Verify(VerifyIntermediateSignable(*c), c->Signature, c->RootPub))
    return Error("protect: the intermediate certificate's signature does not verify");
  return Ok();
}

Status Verify(const OrgVerified* r, VerifyRoots roots) {
  if (r == nullptr) return Error("protect: nil verified-organisation record");
  if (!ValidDomain(r->Domain))
    return Error("protect: the verified-organisation record names no valid domain");
  if (TrimSpace(r->LegalName).empty() || r->LegalName.size() > kMaxLegalNameBytes ||
      r->RegNo.size() > kMaxRegNoBytes)
    return Error("protect: the legal name or registration number is empty or too long");
  if (!countryCode(r->Country)) return Error("protect: the country is not a two-letter code");
  if (r->AdminPub.size() != kKeySize)
    return Error("protect: the administrator key has the wrong length");
  if (!termOK(r->TsNano, r->ExpiresNano, kMaxVerifiedTermNanos))
    return Error("protect: the verified-organisation record's term is empty or too long");
  if (Status s = protect::Verify(r->Intermediate.get(), roots); !s) return s;
  if (!within(r->TsNano, *r->Intermediate))
    return Error("protect: the record was issued outside its intermediate's term");
  if (!crypto::Verify(OrgVerifiedSignable(*r), r->Signature, r->Intermediate->Pub))
    return Error("protect: the verified-organisation record's signature does not verify");
  return Ok();
}

Status Verify(const OrgVerifiedRevocation* r, VerifyRoots roots) {
  if (r == nullptr) return Error("protect: nil revocation");
  if (!ValidDomain(r->Domain) || r->SignerPub.size() != kKeySize)
    return Error("protect: a malformed revocation");
  if (r->Intermediate) {
    if (Status s = protect::Verify(r->Intermediate.get(), roots); !s) return s;
    if (r->Intermediate->Pub != r->SignerPub)
      return Error("protect: the revocation is not signed by its intermediate");
    if (!within(r->TsNano, *r->Intermediate))
      return Error("protect: the revocation was made outside its intermediate's term");
  } else if (!IsVerifyRoot(r->SignerPub, roots)) {
    return Error("protect: the revocation is not signed by a Corvane root");
  }
  if (!crypto::Verify(OrgVerifiedRevocationSignable(*r), r->Signature, r->SignerPub))
    return Error("protect: the revocation's signature does not verify");
  return Ok();
}

Status Verify(const VerifyKeyRevocation* r, VerifyRoots roots) {
  if (r == nullptr || r->Pub.size() != kKeySize || r->RootPub.size() != kKeySize)
    return Error("protect: a malformed key revocation");
  if (!IsVerifyRoot(r->RootPub, roots))
    return Error("protect: the key revocation is not signed by a Corvane root");
  if (!crypto::Verify(VerifyKeyRevocationSignable(*r), r->Signature, r->RootPub))
    return Error("protect: the key revocation's signature does not verify");
  return Ok();
}

std::shared_ptr<const OrgVerified> VerifiedOrg(const VerifiedState* state, std::string_view domain,
                                               ByteView admin_pub, int64_t now, VerifyRoots roots) {
  if (state == nullptr || !state->Record) return nullptr;
  const OrgVerified& rec = *state->Record;
  if (!protect::Verify(&rec, roots) || !rec.InForce(now) ||
      rec.Domain != ToLowerSimple(TrimSpace(domain)))
    return nullptr;
  if (admin_pub.size() != kKeySize || !ConstantTimeEqual(admin_pub, rec.AdminPub)) return nullptr;
  const auto& rev = state->Revocation;
  if (rev && rev->Domain == rec.Domain && protect::Verify(rev.get(), roots) &&
      rev->TsNano >= rec.TsNano)
    return nullptr;
  // A withdrawn intermediate takes every record it signed with it, whenever it was withdrawn.
  for (const auto& kr : state->KeysRevoked)
    if (kr && kr->Pub == rec.Intermediate->Pub && protect::Verify(kr.get(), roots)) return nullptr;
  return state->Record;
}

Status OrgDomain::Verify() const { return protect::Verify(this); }
Status VerifyIntermediate::Verify(VerifyRoots roots) const { return protect::Verify(this, roots); }
Status OrgVerified::Verify(VerifyRoots roots) const { return protect::Verify(this, roots); }
Status OrgVerifiedRevocation::Verify(VerifyRoots roots) const {
  return protect::Verify(this, roots);
}
Status VerifyKeyRevocation::Verify(VerifyRoots roots) const { return protect::Verify(this, roots); }
std::shared_ptr<const OrgVerified> VerifiedState::VerifiedOrg(std::string_view domain,
                                                              ByteView admin_pub, int64_t now,
                                                              VerifyRoots roots) const {
  return protect::VerifiedOrg(this, domain, admin_pub, now, roots);
}

// ---- JSON ----

using internal::Empty;

template <typename Codec, typename Self>
void OrgDomain::Fields(Codec& c, Self& o) {
  c.Text("domain", o.Domain);
  c.Text("name", o.Name);
  c.Base64("admin_pub", o.AdminPub);
  c.Base64("recovery_pub", o.RecoveryPub, Empty::kOmit);
  c.Time("ts_nano", o.TsNano);
  c.Time("expires_nano", o.ExpiresNano);
  c.Base64("gateway_pub", o.GatewayPub);
  c.Base64("signature", o.Signature);
}

template <typename Codec, typename Self>
void VerifyIntermediate::Fields(Codec& c, Self& i) {
  c.Base64("pub", i.Pub);
  c.Base64("root_pub", i.RootPub);
  c.Time("not_before_nano", i.NotBeforeNano);
  c.Time("not_after_nano", i.NotAfterNano);
  c.Base64("signature", i.Signature);
}

template <typename Codec, typename Self>
void OrgVerified::Fields(Codec& c, Self& o) {
  c.Text("domain", o.Domain);
  c.Text("legal_name", o.LegalName);
  c.Text("country", o.Country);
  c.Text("reg_no", o.RegNo, Empty::kOmit);
  c.Base64("admin_pub", o.AdminPub);
  c.Time("ts_nano", o.TsNano);
  c.Time("expires_nano", o.ExpiresNano);
  c.Record("intermediate", o.Intermediate);
  c.Base64("signature", o.Signature);
}

template <typename Codec, typename Self>
void OrgVerifiedRevocation::Fields(Codec& c, Self& r) {
  c.Text("domain", r.Domain);
  c.Time("ts_nano", r.TsNano);
  c.Base64("signer_pub", r.SignerPub);
  c.Record("intermediate", r.Intermediate, Empty::kOmit);
  c.Base64("signature", r.Signature);
}

template <typename Codec, typename Self>
void VerifyKeyRevocation::Fields(Codec& c, Self& k) {
  c.Base64("pub", k.Pub);
  c.Base64("root_pub", k.RootPub);
  c.Time("ts_nano", k.TsNano);
  c.Base64("signature", k.Signature);
}

template <typename Codec, typename Self>
void VerifiedState::Fields(Codec& c, Self& s) {
  c.Record("record", s.Record, Empty::kOmit);
  c.Record("revocation", s.Revocation, Empty::kOmit);
  c.Records("keys_revoked", s.KeysRevoked, Empty::kOmit);
}

json::value OrgDomain::ToJSON() const { return internal::WriteRecord(*this); }
Result<OrgDomain> OrgDomain::FromJSON(const json::value& v) {
  return internal::ReadRecord<OrgDomain>(v, "organisation record");
}
json::value VerifyIntermediate::ToJSON() const { return internal::WriteRecord(*this); }
Result<VerifyIntermediate> VerifyIntermediate::FromJSON(const json::value& v) {
  return internal::ReadRecord<VerifyIntermediate>(v, "intermediate certificate");
}
json::value OrgVerified::ToJSON() const { return internal::WriteRecord(*this); }
Result<OrgVerified> OrgVerified::FromJSON(const json::value& v) {
  return internal::ReadRecord<OrgVerified>(v, "verified-organisation record");
}
json::value OrgVerifiedRevocation::ToJSON() const { return internal::WriteRecord(*this); }
Result<OrgVerifiedRevocation> OrgVerifiedRevocation::FromJSON(const json::value& v) {
  return internal::ReadRecord<OrgVerifiedRevocation>(v, "revocation");
}
json::value VerifyKeyRevocation::ToJSON() const { return internal::WriteRecord(*this); }
Result<VerifyKeyRevocation> VerifyKeyRevocation::FromJSON(const json::value& v) {
  return internal::ReadRecord<VerifyKeyRevocation>(v, "key revocation");
}
json::value VerifiedState::ToJSON() const { return internal::WriteRecord(*this); }
Result<VerifiedState> VerifiedState::FromJSON(const json::value& v) {
  return internal::ReadRecord<VerifiedState>(v, "verified state");
}

}  // namespace corvane::protect
