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
Status escrowAnswer(const json::value& answer) {
  if (!answer.is_object()) return Error("the network's answer is not a JSON object");
  auto err = GetString(answer.as_object(), "error");
  if (!err) return err.error();
  if (!err->empty()) return Error(*err);
  return Ok();
}

}  // namespace

std::string domainOfEmail(std::string_view email) {
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos) return "";
  return ToLowerSimple(email.substr(at + 1));
}

std::string RecoveryAddress(ByteView recovery_pub) {
  return std::string(kRecoveryReaderPrefix) + HexEncode(protect::HashKey(recovery_pub));
}

namespace internal {

std::optional<protect::OrgDomain> orgRecordOf(const json::value& answer) {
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

bool orgAcceptable(const protect::OrgDomain& record, std::string_view domain, int64_t now,
                   const std::function<bool(ByteView)>& trusted) {
  if (!record.Verify()) return false;
  if (record.Domain != ToLowerSimple(domain)) return false;
  if (!record.InForce(now)) return false;
  return trusted && trusted(record.GatewayPub);
}

}  // namespace internal

std::optional<protect::OrgDomain> org(const Network& network, std::string_view domain) {
  // No address, no domain: no record could name it.
  if (domain.empty()) return std::nullopt;
  json::value answer;
  if (!network.node().fetch(std::string(kOrgPath) + urlEscape(domain), false, &answer))
    return std::nullopt;
  auto record = internal::orgRecordOf(answer);
  if (!record) return std::nullopt;
  network.refreshGateways();
  if (!internal::orgAcceptable(*record, domain, network.Now(),
                               [&network](ByteView pub) { return network.gatewayTrusted(pub); }))
    return std::nullopt;
  return record;
}

Result<protect::RecoveryEscrow> makeEscrow(const Keys& keys, std::string_view email,
                                           const protect::OrgDomain& record,
                                           std::string_view phrase, int64_t now) {
  const mail::Reader reader{RecoveryAddress(record.RecoveryPub), record.RecoveryPub};
  auto sealed = mail::SealBody(AsBytes(phrase), std::span<const mail::Reader>(&reader, 1));
  if (!sealed) return sealed.error();
  protect::RecoveryEscrow e;
  e.Email = protect::NormalizeEmail(email);
  e.Address = keys.Address;
  e.Domain = record.Domain;
  e.Sealed = std::move(sealed).value();
  e.TsNano = now;
  e.EdPub = keys.EdPub;
  e.Signature = keys.Signing.Sign(protect::EscrowSignable(e));
  return e;
}

void setOrg(Identity& identity, const protect::OrgDomain* record, const OrgStatus& status) {
  identity.setOrg(record ? std::optional<OrgStatus>(status) : std::nullopt);
}

void escrowIfAsked(App& app, std::string phrase) {
  WipeOnExit wipe{phrase};
  Identity& identity = app.identity();
  const Network& network = app.network();
  auto cur = identity.current();
  if (!cur || cur->email.empty() || identity.IsDevice()) return;
  // Only the phrase of the keys in use is deposited: a key replaced since set-up or unlock
  // handed it over must not have an older phrase filed under its signature.
  if (DeriveKeys(phrase)->Address != cur->keys->Address) return;

  const std::optional<protect::OrgDomain> record = org(network, domainOfEmail(cur->email));
  OrgStatus status;
  if (record) {
    status.Name = record->Name;
    status.Domain = record->Domain;
    status.Recovers = record->RecoveryPub.size() == crypto::kX25519Size;
  }
  if (record && status.Recovers) {
    auto escrow = makeEscrow(*cur->keys, cur->email, *record, phrase, network.Now());
    SecureWipe(phrase);
    Status deposited = escrow ? Status(Ok()) : Status(escrow.error());
    if (escrow) {
      json::value answer;
      deposited = network.node().post(kEscrowPath, escrow->ToJSON(), &answer);
      if (deposited) deposited = escrowAnswer(answer);
    }
    if (deposited) {
      status.Escrowed = true;
      LogInfo("recovery phrase deposited with the organisation", {{"domain", record->Domain}});
    } else {
      LogWarning("recovery escrow failed",
                 {{"domain", record->Domain}, {"reason", deposited.error().text()}});
    }
  }
  setOrg(identity, record ? &*record : nullptr, status);
}

void InstallEscrow(const std::shared_ptr<App>& app) {
  std::weak_ptr<App> weak = app;
  app->SetEscrowTask([weak](std::string phrase) {
    if (auto held = weak.lock()) {
      escrowIfAsked(*held, std::move(phrase));
    } else {
      SecureWipe(phrase);
    }
  });
}

}  // namespace corvane::app
