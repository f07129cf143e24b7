#include "app/core/identity_lookup.h"

#include <set>

#include "app/node/node_client.h"
#include "base/encoding.h"
#include "base/text.h"
#include "protect/email.h"
#include "protect/hash.h"

namespace corvane::app {
namespace {

const json::value* Member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// One record of the answer; missing, null or malformed reads as absent.
template <typename T>
std::shared_ptr<const T> Record(const json::object& o, std::string_view key) {
  const json::value* v = Member(o, key);
  if (!v) return nullptr;
  auto r = T::FromJSON(*v);
  if (!r) return nullptr;
  return std::make_shared<const T>(std::move(*r));
}

// A list of records; entries that are not records of the kind are dropped.
template <typename T>
std::vector<std::shared_ptr<const T>> Records(const json::object& o, std::string_view key) {
  std::vector<std::shared_ptr<const T>> out;
  const json::value* v = Member(o, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_null()) continue;
    auto r = T::FromJSON(e);
    if (r) out.push_back(std::make_shared<const T>(std::move(*r)));
  }
  return out;
}

// The active devices of an account: an Identity whose binding carries only the address.
std::vector<std::shared_ptr<const protect::DeviceCert>> ActiveDevicesOf(const RemoteIdentity& id) {
  protect::Identity ident;
  auto b = std::make_shared<protect::Binding>();
  b->address = id.address;
  ident.binding = std::move(b);
  ident.devices = id.devices;
  ident.device_revocations = id.device_revocations;
  return ident.ActiveDevices();
}

std::string DeviceAddress(const protect::DeviceCert& cert) {
  return ASCIILower(HexEncode(protect::HashKey(cert.ed_pub)));
}

}  // namespace

Result<RemoteIdentity> ReadIdentityAnswer(const json::value& answer, std::string_view email,
                                          const IdentityChecks& checks) {
  if (!answer.is_object()) return Error("the network's identity answer is not an object");
  const auto& top = answer.as_object();
  bool found = false;
  if (const json::value* f = Member(top, "found")) {
    if (!f->is_bool()) return Error("the network's identity answer has a bad \"found\"");
    found = f->as_bool();
  }
  const json::value* ident = Member(top, "identity");
  if (ident && !ident->is_object())
    return Error("the network's identity answer has a bad \"identity\"");

  RemoteIdentity out;
  if (!found || !ident) return out;
  const auto& id = ident->as_object();

  const std::string want = protect::NormalizeEmail(email);
  auto binding = Record<protect::Binding>(id, "binding");
  if (!binding || !binding->Verify(*checks.hasher) ||
      protect::NormalizeEmail(binding->email) != want)
    return out;

  out.found = true;
  out.address = binding->address;
  out.display = binding->display;
  out.enc_pub = binding->enc_pub;
  if (const json::value* prev = Member(id, "previous_keys"))
    out.key_changed = prev->is_array() && !prev->as_array().empty();
  if (const json::value* org = Member(top, "org_verified")) {
    if (auto state = protect::VerifiedState::FromJSON(*org)) out.org_verified = std::move(*state);
  }

  for (auto& cert : Records<protect::DeviceCert>(id, "devices")) {
    if (cert->Verify(*checks.hasher) && EqualFold(cert->account, binding->address) &&
        cert->email == want)
      out.devices.push_back(std::move(cert));
  }
  for (auto& rev : Records<protect::DeviceRevocation>(id, "device_revocations")) {
    if (rev->Verify(*checks.hasher) && EqualFold(rev->account, binding->address) &&
        rev->email == want)
      out.device_revocations.push_back(std::move(rev));
  }

  auto proof = Record<protect::MailboxProof>(id, "proof");
  if (proof && proof->Verify() && EqualFold(proof->address, binding->address) &&
      protect::NormalizeEmail(proof->email) == protect::NormalizeEmail(binding->email) &&
      checks.now < proof->expires_nano) {
    if (checks.refresh_gateways) checks.refresh_gateways();
    out.verified = proof->TrustedBy(checks.trusted, checks.now);
    out.proof = std::move(proof);
  }
  return out;
}

std::string IdentityPath(std::string_view email) {
  return "/api/protect/identity?email=" + URLEscape(email);
}

std::vector<mail::Reader> RemoteIdentity::readers() const {
  std::vector<mail::Reader> out;
  out.push_back({address, enc_pub});
  for (const auto& d : ActiveDevicesOf(*this)) out.push_back({DeviceAddress(*d), d->enc_pub});
  return out;
}

bool RemoteIdentity::paired(const Keys* keys) const {
  if (!found || keys == nullptr) return false;
  for (const auto& d : ActiveDevicesOf(*this))
    if (EqualFold(DeviceAddress(*d), keys->address)) return true;
  return false;
}

std::vector<mail::Reader> SealReaders(const std::vector<mail::Reader>& readers) {
  constexpr std::string_view kPrefix = "addr:";
  std::vector<mail::Reader> out;
  std::set<std::string> seen;
  for (const auto& r : readers) {
    std::string bare = ToLowerSimple(r.address);
    if (bare.starts_with(kPrefix)) bare.erase(0, kPrefix.size());
    if (!seen.insert(bare).second) continue;
    out.push_back({bare, r.enc_pub});
    out.push_back({std::string(kPrefix) + bare, r.enc_pub});
  }
  return out;
}

Result<Bytes> OpenSealed(std::string_view text, const Keys& keys) {
  auto body = mail::OpenBody(text, keys.address, keys.enc_scalar, keys.enc_pub);
  if (body) return body;
  return mail::OpenBody(text, "addr:" + keys.address, keys.enc_scalar, keys.enc_pub);
}

}  // namespace corvane::app
