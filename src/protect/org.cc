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
bool TermOK(int64_t from, int64_t to, int64_t max) {
  return from < to && internal::Span(from, to) <= static_cast<uint64_t>(max);
}

bool Within(int64_t t, const VerifyIntermediate& cert) {
  return t >= cert.not_before_nano && t < cert.not_after_nano;
}

bool CountryCode(std::string_view c) {
  return c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z';
}

}  // namespace

const std::vector<std::string>& BuiltinVerifyRoots() {
  static const std::vector<std::string> kRoots(std::begin(config::kVerifyRootList),
                                               std::end(config::kVerifyRootList));
  return kRoots;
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
      .Field(ToLowerSimple(o.domain))
      .Field(o.name)
      .Field(o.admin_pub)
      .Field(o.recovery_pub)
      .Time(o.ts_nano)
      .Time(o.expires_nano)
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
      .Field(c.pub)
      .Field(c.root_pub)
      .Time(c.not_before_nano)
      .Time(c.not_after_nano)
      .Take();
}

Bytes OrgVerifiedSignable(const OrgVerified& r) {
  const ByteView intermediate_pub = r.intermediate ? ByteView(r.intermediate->pub) : ByteView();
  return Signable(kOrgVerifiedTag)
      .Field(ToLowerSimple(r.domain))
      .Field(r.legal_name)
      .Field(r.country)
      .Field(r.reg_no)
      .Field(r.admin_pub)
      .Field(intermediate_pub)
      .Time(r.ts_nano)
      .Time(r.expires_nano)
      .Take();
}

Bytes OrgVerifiedRevocationSignable(const OrgVerifiedRevocation& r) {
  return Signable(kOrgVerifiedRevocationTag)
      .Field(ToLowerSimple(r.domain))
      .Field(r.signer_pub)
      .Time(r.ts_nano)
      .Take();
}

Bytes VerifyKeyRevocationSignable(const VerifyKeyRevocation& r) {
  return Signable(kVerifyKeyRevocationTag).Field(r.pub).Field(r.root_pub).Time(r.ts_nano).Take();
}

// ---- Checks ----

Status Verify(const OrgDomain* o) {
  if (o == nullptr) return Error("protect: nil organisation record");
  if (!ValidDomain(o->domain))
    return Error("protect: the organisation record names no valid domain");
  if (o->name.size() > kMaxOrgNameBytes)
    return Error("protect: the organisation's name is too long");
  if (o->admin_pub.size() != kKeySize || o->gateway_pub.size() != kKeySize ||
      (!o->recovery_pub.empty() && o->recovery_pub.size() != crypto::kX25519Size))
    return Error("protect: a key in the organisation record has the wrong length");
  if (!TermOK(o->ts_nano, o->expires_nano, kMaxOrgTermNanos))
    return Error("protect: the organisation record's term is empty or too long");
  if (!crypto::Verify(OrgDomainSignable(*o), o->signature, o->gateway_pub))
    return Error("protect: the organisation record's signature does not verify");
  return Ok();
}

// MailboxProof::Verify has already checked the e-mail address, the key length and that the
// proof is issued before it expires.
Status MailboxProof::VerifyOrg() const {
  if (!org_auth) return Error("protect: an organisation proof without its organisation record");
  if (Status s = protect::Verify(org_auth.get()); !s) return s;
  if (DomainOf(email) != org_auth->domain)
    return Error("protect: the organisation record is for another domain");
  if (org_auth->admin_pub != gateway_pub)
    return Error("protect: the proof is not signed by the organisation's administrator");
  if (!org_auth->InForce(ts_nano))
    return Error("protect: the organisation record was not in force when the proof was made");
  if (!crypto::Verify(OrgProofSignable(email, address, gateway_pub, ts_nano, expires_nano),
                      signature, gateway_pub))
    return Error("protect: organisation mailbox proof signature verification failed");
  return Ok();
}

Status Verify(const VerifyIntermediate* c, VerifyRoots roots) {
  if (c == nullptr) return Error("protect: no intermediate certificate");
  if (c->pub.size() != kKeySize || c->root_pub.size() != kKeySize)
    return Error("protect: an intermediate certificate key has the wrong length");
  if (!IsVerifyRoot(c->root_pub, roots))
    return Error("protect: the intermediate is not certified by a Corvane root");
  if (!TermOK(c->not_before_nano, c->not_after_nano, kMaxOrgTermNanos))
    return Error("protect: the intermediate's term is empty or too long");
  if (!crypto::Verify(VerifyIntermediateSignable(*c), c->signature, c->root_pub))
    return Error("protect: the intermediate certificate's signature does not verify");
  return Ok();
}

Status Verify(const OrgVerified* r, VerifyRoots roots) {
  if (r == nullptr) return Error("protect: nil verified-organisation record");
  if (!ValidDomain(r->domain))
    return Error("protect: the verified-organisation record names no valid domain");
  if (TrimSpace(r->legal_name).empty() || r->legal_name.size() > kMaxLegalNameBytes ||
      r->reg_no.size() > kMaxRegNoBytes)
    return Error("protect: the legal name or registration number is empty or too long");
  if (!CountryCode(r->country)) return Error("protect: the country is not a two-letter code");
  if (r->admin_pub.size() != kKeySize)
    return Error("protect: the administrator key has the wrong length");
  if (!TermOK(r->ts_nano, r->expires_nano, kMaxVerifiedTermNanos))
    return Error("protect: the verified-organisation record's term is empty or too long");
  if (Status s = protect::Verify(r->intermediate.get(), roots); !s) return s;
  if (!Within(r->ts_nano, *r->intermediate))
    return Error("protect: the record was issued outside its intermediate's term");
  if (!crypto::Verify(OrgVerifiedSignable(*r), r->signature, r->intermediate->pub))
    return Error("protect: the verified-organisation record's signature does not verify");
  return Ok();
}

Status Verify(const OrgVerifiedRevocation* r, VerifyRoots roots) {
  if (r == nullptr) return Error("protect: nil revocation");
  if (!ValidDomain(r->domain) || r->signer_pub.size() != kKeySize)
    return Error("protect: a malformed revocation");
  if (r->intermediate) {
    if (Status s = protect::Verify(r->intermediate.get(), roots); !s) return s;
    if (r->intermediate->pub != r->signer_pub)
      return Error("protect: the revocation is not signed by its intermediate");
    if (!Within(r->ts_nano, *r->intermediate))
      return Error("protect: the revocation was made outside its intermediate's term");
  } else if (!IsVerifyRoot(r->signer_pub, roots)) {
    return Error("protect: the revocation is not signed by a Corvane root");
  }
  if (!crypto::Verify(OrgVerifiedRevocationSignable(*r), r->signature, r->signer_pub))
    return Error("protect: the revocation's signature does not verify");
  return Ok();
}

Status Verify(const VerifyKeyRevocation* r, VerifyRoots roots) {
  if (r == nullptr || r->pub.size() != kKeySize || r->root_pub.size() != kKeySize)
    return Error("protect: a malformed key revocation");
  if (!IsVerifyRoot(r->root_pub, roots))
    return Error("protect: the key revocation is not signed by a Corvane root");
  if (!crypto::Verify(VerifyKeyRevocationSignable(*r), r->signature, r->root_pub))
    return Error("protect: the key revocation's signature does not verify");
  return Ok();
}

std::shared_ptr<const OrgVerified> VerifiedOrg(const VerifiedState* state, std::string_view domain,
                                               ByteView admin_pub, int64_t now, VerifyRoots roots) {
  if (state == nullptr || !state->record) return nullptr;
  const OrgVerified& rec = *state->record;
  if (!protect::Verify(&rec, roots) || !rec.InForce(now) ||
      rec.domain != ToLowerSimple(TrimSpace(domain)))
    return nullptr;
  if (admin_pub.size() != kKeySize || !ConstantTimeEqual(admin_pub, rec.admin_pub)) return nullptr;
  const auto& rev = state->revocation;
  if (rev && rev->domain == rec.domain && protect::Verify(rev.get(), roots) &&
      rev->ts_nano >= rec.ts_nano)
    return nullptr;
  // A withdrawn intermediate takes every record it signed with it, whenever it was withdrawn.
  for (const auto& kr : state->keys_revoked)
    if (kr && kr->pub == rec.intermediate->pub && protect::Verify(kr.get(), roots)) return nullptr;
  return state->record;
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
  c.Text("domain", o.domain);
  c.Text("name", o.name);
  c.Base64("admin_pub", o.admin_pub);
  c.Base64("recovery_pub", o.recovery_pub, Empty::kOmit);
  c.Time("ts_nano", o.ts_nano);
  c.Time("expires_nano", o.expires_nano);
  c.Base64("gateway_pub", o.gateway_pub);
  c.Base64("signature", o.signature);
}

template <typename Codec, typename Self>
void VerifyIntermediate::Fields(Codec& c, Self& i) {
  c.Base64("pub", i.pub);
  c.Base64("root_pub", i.root_pub);
  c.Time("not_before_nano", i.not_before_nano);
  c.Time("not_after_nano", i.not_after_nano);
  c.Base64("signature", i.signature);
}

template <typename Codec, typename Self>
void OrgVerified::Fields(Codec& c, Self& o) {
  c.Text("domain", o.domain);
  c.Text("legal_name", o.legal_name);
  c.Text("country", o.country);
  c.Text("reg_no", o.reg_no, Empty::kOmit);
  c.Base64("admin_pub", o.admin_pub);
  c.Time("ts_nano", o.ts_nano);
  c.Time("expires_nano", o.expires_nano);
  c.Record("intermediate", o.intermediate);
  c.Base64("signature", o.signature);
}

template <typename Codec, typename Self>
void OrgVerifiedRevocation::Fields(Codec& c, Self& r) {
  c.Text("domain", r.domain);
  c.Time("ts_nano", r.ts_nano);
  c.Base64("signer_pub", r.signer_pub);
  c.Record("intermediate", r.intermediate, Empty::kOmit);
  c.Base64("signature", r.signature);
}

template <typename Codec, typename Self>
void VerifyKeyRevocation::Fields(Codec& c, Self& k) {
  c.Base64("pub", k.pub);
  c.Base64("root_pub", k.root_pub);
  c.Time("ts_nano", k.ts_nano);
  c.Base64("signature", k.signature);
}

template <typename Codec, typename Self>
void VerifiedState::Fields(Codec& c, Self& s) {
  c.Record("record", s.record, Empty::kOmit);
  c.Record("revocation", s.revocation, Empty::kOmit);
  c.Records("keys_revoked", s.keys_revoked, Empty::kOmit);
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
