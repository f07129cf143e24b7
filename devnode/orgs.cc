/*
 * Turns a JSON file of organisations into signed records held in memory and answers lookups by
 * domain from them. Load reads each entry, signs its record with the gateway key and, where the
 * entry asks for it, adds a verified state signed through a short chain: root key, intermediate,
 * record. A bad entry fails the whole load, so callers never get a partly read list. After that,
 * Find and Get only read.
 */
#include "devnode/orgs.h"

#include <memory>
#include <optional>

#include "base/file.h"
#include "base/text.h"
#include "base/time.h"
#include "devnode/answers.h"
#include "protect/identity.h"
#include "protect/org.h"

namespace corvane::devnode {
namespace {


}  // namespace

Result<Orgs> Orgs::Load(const std::string& path, const crypto::Ed25519Key& gateway,
                        const DevKeys& keys) {
  auto text = ReadFile(path, 1 << 20);
  if (!text.ok()) return Error("the organisations file cannot be read: " + text.error().text());
  auto doc = ParseJSON(*text);
  if (!doc.ok()) return Error("the organisations file " + path + ": " + doc.error().text());
  const json::value* list = doc->is_object() ? FindFold(doc->as_object(), "orgs") : nullptr;
  if (!list || !list->is_array()) {
    return Error("the organisations file " + path + " must be {\"orgs\": [...]}");
  }
  const int64_t now = NowUnixNano();
  // Made for the first entry that wants verification and shared by the later ones; only its public
  // key goes into the records.
  std::optional<crypto::Ed25519Key> intermediate;
  Orgs orgs;
  for (const json::value& e : list->as_array()) {
    if (!e.is_object()) return Error("the organisations file: each entry must be an object");
    const json::object& o = e.as_object();
    protect::OrgDomain org;
    auto domain = GetString(o, "domain");
    auto name = GetString(o, "name");
    auto admin = GetBase64(o, "admin_pub");
    auto recovery = GetBase64(o, "recovery_pub");
    auto days = GetInt(o, "days");
    // The dereferences below need all five results to hold a value; the first failure in this
    // order is the one reported.
    for (const Status& st :
         {Status(domain.ok() ? Ok() : domain.error()), Status(name.ok() ? Ok() : name.error()),
          Status(admin.ok() ? Ok() : admin.error()),
          Status(recovery.ok() ? Ok() : recovery.error()),
          Status(days.ok() ? Ok() : days.error())}) {
      if (!st.ok()) return Error("the organisations file: " + st.error().text());
    }
    org.domain = *domain;
    org.name = *name;
    org.admin_pub = *admin;
    org.recovery_pub = *recovery;
    org.ts_nano = now - kNanosPerDay;  // in force for proofs made a little before this start
    // With days = 30 the record runs out 29 days from now, since the count starts a day back; zero
    // or less means 365.
    org.expires_nano = org.ts_nano + (*days > 0 ? *days : 365) * kNanosPerDay;
    org.gateway_pub = gateway.Public();
    org.signature = gateway.Sign(protect::OrgDomainSignable(org));
    // Checked right after signing, so that an entry the record's own rules reject fails here under
    // its domain name.
    if (auto st = org.Verify(); !st.ok()) {
      return Error("the organisations file: " + org.domain + ": " + st.error().text());
    }
    Entry entry{org.ToJSON(), nullptr};

    if (const json::value* ver = FindFold(o, "verified"); ver && ver->is_object()) {
      if (!keys.verify_root) {
        return Error(
            "the organisations file asks for a verified organisation, but no "
            "development verification root is known");
      }
      if (!intermediate) intermediate = ThrowAwayKey();
      auto cert = std::make_shared<protect::VerifyIntermediate>();
      cert->pub = intermediate->Public();
      cert->root_pub = keys.verify_root->Public();
      cert->not_before_nano = now - kNanosPerDay;
      cert->not_after_nano = now + 399 * kNanosPerDay;
      cert->signature = keys.verify_root->Sign(protect::VerifyIntermediateSignable(*cert));
      auto rec = std::make_shared<protect::OrgVerified>();
      rec->domain = org.domain;
      rec->legal_name = MemberText(ver->as_object(), "legal_name");
      rec->country = MemberText(ver->as_object(), "country");
      rec->reg_no = MemberText(ver->as_object(), "reg_no");
      rec->admin_pub = org.admin_pub;
      // The record's 90 days fall inside the intermediate's window, which runs from one day back
      // to 399 days ahead.
      rec->ts_nano = now - kNanosPerMinute;
      rec->expires_nano = rec->ts_nano + 90 * kNanosPerDay;
      rec->intermediate = cert;
      rec->signature = intermediate->Sign(protect::OrgVerifiedSignable(*rec));
      if (auto st = rec->Verify(); !st.ok()) {
        return Error("the organisations file: " + org.domain + ": " + st.error().text());
      }
      protect::VerifiedState state;
      state.record = rec;
      entry.verified = state.ToJSON();
    }
    // A domain listed twice keeps its last entry.
    orgs.by_domain_[org.domain] = std::move(entry);
  }
  return orgs;
}

const Orgs::Entry* Orgs::Find(const std::string& domain) const {
  auto it = by_domain_.find(domain);
  return it == by_domain_.end() ? nullptr : &it->second;
}

Response Orgs::Get(const Request& r) const {
  // Find matches exactly, so " Example.ORG " has to become "example.org" first.
  const Entry* e = Find(ToLowerSimple(TrimSpace(r.Query("domain"))));
  if (e == nullptr) return NotFoundAnswer();
  json::object o;
  o["found"] = true;
  o["org"] = e->record;
  return JSONAnswer(o);
}

}  // namespace corvane::devnode
