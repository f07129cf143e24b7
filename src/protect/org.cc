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

using internal::Reader;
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

json::value OrgDomain::ToJSON() const {
  json::object o;
  internal::PutText(o, "domain", Domain);
  internal::PutText(o, "name", Name);
  internal::PutBase64(o, "admin_pub", AdminPub);
  if (!RecoveryPub.empty()) internal::PutBase64(o, "recovery_pub", RecoveryPub);
  internal::PutTime(o, "ts_nano", TsNano);
  internal::PutTime(o, "expires_nano", ExpiresNano);
  internal::PutBase64(o, "gateway_pub", GatewayPub);
  internal::PutBase64(o, "signature", Signature);
  return o;
}

Result<OrgDomain> OrgDomain::FromJSON(const json::value& v) {
  Reader r(v, "organisation record");
  OrgDomain o;
  r.Text("domain", o.Domain);
  r.Text("name", o.Name);
  r.Base64("admin_pub", o.AdminPub);
  r.Base64("recovery_pub", o.RecoveryPub);
  r.Time("ts_nano", o.TsNano);
  r.Time("expires_nano", o.ExpiresNano);
  r.Base64("gateway_pub", o.GatewayPub);
  r.Base64("signature", o.Signature);
  if (!r.ok()) return r.error();
  return o;
}

json::value VerifyIntermediate::ToJSON() const {
  json::object o;
  internal::PutBase64(o, "pub", Pub);
  internal::PutBase64(o, "root_pub", RootPub);
  internal::PutTime(o, "not_before_nano", NotBeforeNano);
  internal::PutTime(o, "not_after_nano", NotAfterNano);
  internal::PutBase64(o, "signature", Signature);
  return o;
}

Result<VerifyIntermediate> VerifyIntermediate::FromJSON(const json::value& v) {
  Reader r(v, "intermediate certificate");
  VerifyIntermediate c;
  r.Base64("pub", c.Pub);
  r.Base64("root_pub", c.RootPub);
  r.Time("not_before_nano", c.NotBeforeNano);
  r.Time("not_after_nano", c.NotAfterNano);
  r.Base64("signature", c.Signature);
  if (!r.ok()) return r.error();
  return c;
}

json::value OrgVerified::ToJSON() const {
  json::object o;
  internal::PutText(o, "domain", Domain);
  internal::PutText(o, "legal_name", LegalName);
  internal::PutText(o, "country", Country);
  if (!RegNo.empty()) internal::PutText(o, "reg_no", RegNo);
  internal::PutBase64(o, "admin_pub", AdminPub);
  internal::PutTime(o, "ts_nano", TsNano);
  internal::PutTime(o, "expires_nano", ExpiresNano);
  internal::PutRecord(o, "intermediate", Intermediate);
  internal::PutBase64(o, "signature", Signature);
  return o;
}

Result<OrgVerified> OrgVerified::FromJSON(const json::value& v) {
  Reader r(v, "verified-organisation record");
  OrgVerified rec;
  r.Text("domain", rec.Domain);
  r.Text("legal_name", rec.LegalName);
  r.Text("country", rec.Country);
  r.Text("reg_no", rec.RegNo);
  r.Base64("admin_pub", rec.AdminPub);
  r.Time("ts_nano", rec.TsNano);
  r.Time("expires_nano", rec.ExpiresNano);
  r.Record("intermediate", rec.Intermediate);
  r.Base64("signature", rec.Signature);
  if (!r.ok()) return r.error();
  return rec;
}

json::value OrgVerifiedRevocation::ToJSON() const {
  json::object o;
  internal::PutText(o, "domain", Domain);
  internal::PutTime(o, "ts_nano", TsNano);
  internal::PutBase64(o, "signer_pub", SignerPub);
  if (Intermediate) o["intermediate"] = Intermediate->ToJSON();
  internal::PutBase64(o, "signature", Signature);
  return o;
}

Result<OrgVerifiedRevocation> OrgVerifiedRevocation::FromJSON(const json::value& v) {
  Reader r(v, "revocation");
  OrgVerifiedRevocation rev;
  r.Text("domain", rev.Domain);
  r.Time("ts_nano", rev.TsNano);
  r.Base64("signer_pub", rev.SignerPub);
  r.Record("intermediate", rev.Intermediate);
  r.Base64("signature", rev.Signature);
  if (!r.ok()) return r.error();
  return rev;
}

json::value VerifyKeyRevocation::ToJSON() const {
  json::object o;
  internal::PutBase64(o, "pub", Pub);
  internal::PutBase64(o, "root_pub", RootPub);
  internal::PutTime(o, "ts_nano", TsNano);
  internal::PutBase64(o, "signature", Signature);
  return o;
}

Result<VerifyKeyRevocation> VerifyKeyRevocation::FromJSON(const json::value& v) {
  Reader r(v, "key revocation");
  VerifyKeyRevocation k;
  r.Base64("pub", k.Pub);
  r.Base64("root_pub", k.RootPub);
  r.Time("ts_nano", k.TsNano);
  r.Base64("signature", k.Signature);
  if (!r.ok()) return r.error();
  return k;
}

json::value VerifiedState::ToJSON() const {
  json::object o;
  if (Record) o["record"] = Record->ToJSON();
  if (Revocation) o["revocation"] = Revocation->ToJSON();
  if (!KeysRevoked.empty()) internal::PutRecords(o, "keys_revoked", KeysRevoked);
  return o;
}

Result<VerifiedState> VerifiedState::FromJSON(const json::value& v) {
  Reader r(v, "verified state");
  VerifiedState s;
  r.Record("record", s.Record);
  r.Record("revocation", s.Revocation);
  r.Records("keys_revoked", s.KeysRevoked);
  if (!r.ok()) return r.error();
  return s;
}

}  // namespace corvane::protect
