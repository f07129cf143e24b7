#include "app/core/identity_lookup.h"

#include <set>

#include "app/node/node_client.h"
#include "base/encoding.h"
#include "base/text.h"
#include "protect/email.h"
#include "protect/hash.h"

namespace corvane::app {
namespace {

const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// One record of the answer; missing, null or malformed reads as absent.
template <typename T>
std::shared_ptr<const T> record(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return nullptr;
  auto r = T::FromJSON(*v);
  if (!r) return nullptr;
  return std::make_shared<const T>(std::move(*r));
}

// A list of records; entries that are not records of the kind are dropped.
template <typename T>
std::vector<std::shared_ptr<const T>> records(const json::object& o, std::string_view key) {
  std::vector<std::shared_ptr<const T>> out;
  const json::value* v = member(o, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_null()) continue;
    auto r = T::FromJSON(e);
    if (r) out.push_back(std::make_shared<const T>(std::move(*r)));
  }
  return out;
}

// The active devices of an account: an Identity whose binding carries only the address.
std::vector<std::shared_ptr<const protect::DeviceCert>> activeDevices(const RemoteIdentity& id) {
  protect::Identity ident;
  auto b = std::make_shared<protect::Binding>();
  b->Address = id.Address;
  ident.Binding = std::move(b);
  ident.Devices = id.Devices;
  ident.DeviceRevocations = id.DeviceRevocations;
  return ident.ActiveDevices();
}

std::string deviceAddress(const protect::DeviceCert& cert) {
  return ASCIILower(HexEncode(protect::HashKey(cert.EdPub)));
}

}  // namespace

Result<RemoteIdentity> readIdentityAnswer(const json::value& answer, std::string_view email,
                                          const identityChecks& checks) {
  if (!answer.is_object()) return Error("the network's identity answer is not an object");
  const auto& top = answer.as_object();
  bool found = false;
  if (const json::value* f = member(top, "found")) {
    if (!f->is_bool()) return Error("the network's identity answer has a bad \"found\"");
    found = f->as_bool();
  }
  const json::value* ident = member(top, "identity");
  if (ident && !ident->is_object())
    return Error("the network's identity answer has a bad \"identity\"");

  RemoteIdentity out;
  if (!found || !ident) return out;
  const auto& id = ident->as_object();

  const std::string want = protect::NormalizeEmail(email);
  auto binding = record<protect::Binding>(id, "binding");
  if (!binding || !binding->Verify(*checks.hasher) ||
      protect::NormalizeEmail(binding->Email) != want)
    return out;

  out.Found = true;
  out.Address = binding->Address;
  out.Display = binding->Display;
  out.EncPub = binding->EncPub;
  if (const json::value* prev = member(id, "previous_keys"))
    out.KeyChanged = prev->is_array() && !prev->as_array().empty();
  if (const json::value* org = member(top, "org_verified")) {
    if (auto state = protect::VerifiedState::FromJSON(*org)) out.OrgVerified = std::move(*state);
  }

  for (auto& cert : records<protect::DeviceCert>(id, "devices")) {
    if (cert->Verify(*checks.hasher) && EqualFold(cert->Account, binding->Address) &&
        cert->Email == want)
      out.Devices.push_back(std::move(cert));
  }
  for (auto& rev : records<protect::DeviceRevocation>(id, "device_revocations")) {
    if (rev->Verify(*checks.hasher) && EqualFold(rev->Account, binding->Address) &&
        rev->Email == want)
      out.DeviceRevocations.push_back(std::move(rev));
  }

  auto proof = record<protect::MailboxProof>(id, "proof");
  if (proof && proof->Verify() && EqualFold(proof->Address, binding->Address) &&
      protect::NormalizeEmail(proof->Email) == protect::NormalizeEmail(binding->Email) &&
      checks.now < proof->ExpiresNano) {
    if (checks.refreshGateways) checks.refreshGateways();
    out.Verified = proof->TrustedBy(checks.trusted, checks.now);
    out.Proof = std::move(proof);
  }
  return out;
}

std::string identityPath(std::string_view email) {
  return "/api/protect/identity?email=" + urlEscape(email);
}

std::vector<mail::Reader> RemoteIdentity::readers() const {
  std::vector<mail::Reader> out;
  out.push_back({Address, EncPub});
  for (const auto& d : activeDevices(*this)) out.push_back({deviceAddress(*d), d->EncPub});
  return out;
}

bool RemoteIdentity::paired(const Keys* keys) const {
  if (!Found || keys == nullptr) return false;
  for (const auto& d : activeDevices(*this))
    if (EqualFold(deviceAddress(*d), keys->Address)) return true;
  return false;
}

std::vector<mail::Reader> sealReaders(const std::vector<mail::Reader>& readers) {
  constexpr std::string_view kPrefix = "addr:";
  std::vector<mail::Reader> out;
  std::set<std::string> seen;
  for (const auto& r : readers) {
    std::string bare = ToLowerSimple(r.Address);
    if (bare.starts_with(kPrefix)) bare.erase(0, kPrefix.size());
    if (!seen.insert(bare).second) continue;
    out.push_back({bare, r.EncPub});
    out.push_back({std::string(kPrefix) + bare, r.EncPub});
  }
  return out;
}

Result<Bytes> openSealed(std::string_view text, const Keys& keys) {
  auto body = mail::OpenBody(text, keys.Address, keys.EncScalar, keys.EncPub);
  if (body) return body;
  return mail::OpenBody(text, "addr:" + keys.Address, keys.EncScalar, keys.EncPub);
}

}  // namespace corvane::app
