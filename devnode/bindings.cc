#include "devnode/bindings.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "devnode/answers.h"
#include "protect/email.h"
#include "protect/record_codec.h"

namespace corvane::devnode {
namespace {

// The binding stored as `text`; none when absent or unreadable.
std::optional<protect::Binding> StoredBinding(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto b = protect::DecodeRecord<protect::Binding>(*text);
  if (!b.ok()) return std::nullopt;
  return std::move(*b);
}

}  // namespace

std::string AccountAddress(const protect::Binding& b) { return ASCIILower(TrimSpace(b.address)); }

Result<std::optional<protect::Binding>> Bindings::Published(const std::string& email) const {
  auto text = store_.Get(kBindingKind, email);
  if (!text.ok()) return text.error();
  return StoredBinding(*text);
}

std::optional<std::string> Bindings::PublishedAddress(const std::string& email) const {
  auto b = Published(email);
  if (!b.ok() || !*b) return std::nullopt;
  return AccountAddress(**b);
}

Response Bindings::Publish(const json::value& body) {
  auto b = protect::Binding::FromJSON(body);
  if (!b.ok()) return RefusedAnswer(b.error());
  if (auto st = b->Verify(hasher_); !st.ok()) return RefusedAnswer(st.error());
  const int64_t now = NowUnixNano();
  std::string refusal;
  Status st = store_.Run([&](Txn& tx) -> Status {
    auto old_text = tx.Get(kBindingKind, b->email);
    if (!old_text.ok()) return old_text.error();
    if (auto old = StoredBinding(*old_text)) {
      if (old->ts_nano > b->ts_nano) {
        refusal = "a newer binding for " + b->email + " is already published";
        return Ok();
      }
      const std::string old_address = AccountAddress(*old);
      if (old_address != AccountAddress(*b)) {
        // A new key: the old address is kept as an earlier key, and the mailbox proof,
        // which vouched for the old address, no longer applies.
        protect::KeyChange change{old_address, now};
        const std::string id = b->email + "/" + old_address + "/" + std::to_string(now);
        if (auto s = tx.Put(kPreviousKeyKind, b->email, id, ToJSON(change.ToJSON()), now); !s.ok())
          return s;
        if (auto s = tx.Delete(kProofKind, b->email); !s.ok()) return s;
      }
    }
    return tx.Put(kBindingKind, "", b->email, ToJSON(body), now);
  });
  if (!st.ok()) return StoreFailedAnswer(st.error());
  if (!refusal.empty()) return ErrorResponse(409, refusal);
  LogInfo("devnode: binding published", {{"email", b->email}});
  return OkAnswer();
}

Response Bindings::Identity(const Request& r) const {
  const std::string email = protect::NormalizeEmail(r.Query("email"));
  if (email.empty()) return ErrorResponse(400, "give the address as ?email=");
  auto binding = store_.Get(kBindingKind, email);
  if (!binding.ok()) return StoreFailedAnswer(binding.error());
  if (!*binding) return NotFoundAnswer();
  json::object id;
  id["binding"] = ParseStored(**binding);
  auto proof = store_.Get(kProofKind, email);
  if (proof.ok() && *proof) id["proof"] = ParseStored(**proof);
  auto list_of = [&](const char* kind) {
    json::array a;
    auto rows = store_.List(kind, email);
    if (rows.ok()) {
      for (const auto& row : *rows) a.push_back(ParseStored(row.body));
    }
    return a;
  };
  if (auto a = list_of(kPreviousKeyKind); !a.empty()) id["previous_keys"] = std::move(a);
  if (auto a = list_of(kDeviceKind); !a.empty()) id["devices"] = std::move(a);
  if (auto a = list_of(kDeviceRevocationKind); !a.empty()) id["device_revocations"] = std::move(a);
  auto escrow = store_.Get(kEscrowKind, email);
  if (escrow.ok() && *escrow) id["escrow"] = ParseStored(**escrow);
  json::object o;
  o["found"] = true;
  const Orgs::Entry* org = orgs_.Find(protect::DomainOf(email));
  o["org_verified"] = org != nullptr ? org->verified : json::value(nullptr);
  o["identity"] = std::move(id);
  return JSONAnswer(o);
}

Response Bindings::Escrow(const json::value& body) {
  auto e = protect::RecoveryEscrow::FromJSON(body);
  if (!e.ok()) return RefusedAnswer(e.error());
  if (auto st = e->Verify(hasher_); !st.ok()) return RefusedAnswer(st.error());
  const Orgs::Entry* org = orgs_.Find(e->domain);
  if (org == nullptr || !org->record.as_object().contains("recovery_pub")) {
    return ErrorResponse(404, "no organisation takes recovery escrows for " + e->domain);
  }
  auto binding = Published(e->email);
  if (!binding.ok()) return StoreFailedAnswer(binding.error());
  if (!*binding || !ConstantTimeEqual((*binding)->ed_pub, e->ed_pub)) {
    return ErrorResponse(409, "the escrow is not signed by the key published for " + e->email);
  }
  const int64_t now = NowUnixNano();
  Status st =
      store_.Run([&](Txn& tx) { return tx.Put(kEscrowKind, "", e->email, ToJSON(body), now); });
  if (!st.ok()) return StoreFailedAnswer(st.error());
  return OkAnswer();
}

Response Bindings::Device(const json::value& body, bool revoke) {
  std::string email, account, edpub_hex;
  int64_t ts = 0;
  if (revoke) {
    auto d = protect::DeviceRevocation::FromJSON(body);
    if (!d.ok()) return RefusedAnswer(d.error());
    if (auto st = d->Verify(hasher_); !st.ok()) return RefusedAnswer(st.error());
    email = d->email, account = d->account, edpub_hex = HexEncode(d->ed_pub), ts = d->ts_nano;
  } else {
    auto d = protect::DeviceCert::FromJSON(body);
    if (!d.ok()) return RefusedAnswer(d.error());
    if (auto st = d->Verify(hasher_); !st.ok()) return RefusedAnswer(st.error());
    email = d->email, account = d->account, edpub_hex = HexEncode(d->ed_pub), ts = d->ts_nano;
  }
  auto binding = Published(email);
  if (!binding.ok()) return StoreFailedAnswer(binding.error());
  if (!*binding || AccountAddress(**binding) != ASCIILower(account)) {
    return ErrorResponse(409, "the device record is not signed by the key published for " + email);
  }
  const int64_t now = NowUnixNano();
  const std::string id = ASCIILower(account) + "/" + edpub_hex + "/" + std::to_string(ts);
  Status st = store_.Run([&](Txn& tx) -> Status {
    const char* kind = revoke ? kDeviceRevocationKind : kDeviceKind;
    auto existing = tx.Get(kind, id);
    if (!existing.ok()) return existing.error();
    if (*existing) return Ok();
    return tx.Put(kind, email, id, ToJSON(body), now);
  });
  if (!st.ok()) return StoreFailedAnswer(st.error());
  return OkAnswer();
}

}  // namespace corvane::devnode
