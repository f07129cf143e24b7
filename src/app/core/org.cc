#include "app/core/org.h"

#include <span>
#include <utility>

#include "app/core/app.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "mail/envelope.h"
#include "protect/email.h"
#include "protect/hash.h"

namespace corvane::app {
namespace {

// Wipes a secret however the function that holds it returns.
struct WipeOnExit {
  std::string& secret;
  ~WipeOnExit() { SecureWipe(secret); }
};

// An escrow was stored when the answer is an object whose "error" is empty or missing.
Status EscrowAnswer(const json::value& answer) {
  if (!answer.is_object()) return Error("the network's answer is not a JSON object");
  auto err = GetString(answer.as_object(), "error");
  if (!err) return err.error();
  if (!err->empty()) return Error(*err);
  return Ok();
}

}  // namespace

std::string DomainOfEmail(std::string_view email) {
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos) return "";
  return ToLowerSimple(email.substr(at + 1));
}

std::string RecoveryAddress(ByteView recovery_pub) {
  return std::string(kRecoveryReaderPrefix) + HexEncode(protect::HashKey(recovery_pub));
}

namespace internal {

std::optional<protect::OrgDomain> OrgRecordOf(const json::value& answer) {
  if (!answer.is_object()) return std::nullopt;
  const json::object& o = answer.as_object();
  auto found = GetBool(o, "found");
  if (!found || !*found) return std::nullopt;
  auto it = o.find("org");
  if (it == o.end() || !it->value().is_object()) return std::nullopt;
  auto record = protect::OrgDomain::FromJSON(it->value());
  if (!record) return std::nullopt;
  return std::move(record).value();
}

bool OrgAcceptable(const protect::OrgDomain& record, std::string_view domain, int64_t now,
                   const std::function<bool(ByteView)>& trusted) {
  if (!record.Verify()) return false;
  if (record.domain != ToLowerSimple(domain)) return false;
  if (!record.InForce(now)) return false;
  return trusted && trusted(record.gateway_pub);
}

}  // namespace internal

std::optional<protect::OrgDomain> Org(const Network& network, std::string_view domain) {
  // No address, no domain: no record could name it.
  if (domain.empty()) return std::nullopt;
  json::value answer;
  if (!network.node().fetch(std::string(kOrgPath) + URLEscape(domain), false, &answer))
    return std::nullopt;
  auto record = internal::OrgRecordOf(answer);
  if (!record) return std::nullopt;
  network.RefreshGateways();
  if (!internal::OrgAcceptable(*record, domain, network.Now(),
                               [&network](ByteView pub) { return network.GatewayTrusted(pub); }))
    return std::nullopt;
  return record;
}

Result<protect::RecoveryEscrow> MakeEscrow(const Keys& keys, std::string_view email,
                                           const protect::OrgDomain& record,
                                           std::string_view phrase, int64_t now) {
  const mail::Reader reader{RecoveryAddress(record.recovery_pub), record.recovery_pub};
  auto sealed = mail::SealBody(AsBytes(phrase), std::span<const mail::Reader>(&reader, 1));
  if (!sealed) return sealed.error();
  protect::RecoveryEscrow e;
  e.email = protect::NormalizeEmail(email);
  e.address = keys.address;
  e.domain = record.domain;
  e.sealed = std::move(sealed).value();
  e.ts_nano = now;
  e.ed_pub = keys.ed_pub;
  e.signature = keys.signing.Sign(protect::EscrowSignable(e));
  return e;
}

void SetOrg(Identity& identity, const protect::OrgDomain* record, const OrgStatus& status) {
  identity.SetOrg(record ? std::optional<OrgStatus>(status) : std::nullopt);
}

void EscrowIfAsked(App& app, std::string phrase) {
  WipeOnExit wipe{phrase};
  Identity& identity = app.identity();
  const Network& network = app.network();
  auto cur = identity.current();
  if (!cur || cur->email.empty() || identity.IsDevice()) return;
  // Only the phrase of the keys in use is deposited: a key replaced since set-up or unlock
  // handed it over must not have an older phrase filed under its signature.
  if (DeriveKeys(phrase)->address != cur->keys->address) return;

  const std::optional<protect::OrgDomain> record = Org(network, DomainOfEmail(cur->email));
  OrgStatus status;
  if (record) {
    status.name = record->name;
    status.domain = record->domain;
    status.recovers = record->recovery_pub.size() == crypto::kX25519Size;
  }
  if (record && status.recovers) {
    auto escrow = MakeEscrow(*cur->keys, cur->email, *record, phrase, network.Now());
    SecureWipe(phrase);
    Status deposited = escrow ? Status(Ok()) : Status(escrow.error());
    if (escrow) {
      json::value answer;
      deposited = network.node().post(kEscrowPath, escrow->ToJSON(), &answer);
      if (deposited) deposited = EscrowAnswer(answer);
    }
    if (deposited) {
      status.escrowed = true;
      LogInfo("recovery phrase deposited with the organisation", {{"domain", record->domain}});
    } else {
      LogWarning("recovery escrow failed",
                 {{"domain", record->domain}, {"reason", deposited.error().text()}});
    }
  }
  SetOrg(identity, record ? &*record : nullptr, status);
}

void InstallEscrow(const std::shared_ptr<App>& app) {
  std::weak_ptr<App> weak = app;
  app->SetEscrowTask([weak](std::string phrase) {
    if (auto held = weak.lock()) {
      EscrowIfAsked(*held, std::move(phrase));
    } else {
      SecureWipe(phrase);
    }
  });
}

}  // namespace corvane::app
