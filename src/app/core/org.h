// Organisation membership and recovery escrow. When the identity's mail domain belongs to an
// organisation whose domain record an authorised gateway vouches for, the status shows the
// organisation; when that record carries a recovery key, the recovery phrase is sealed for it and
// deposited at the node in a signed RecoveryEscrow. Runs in the background after every set-up and
// unlock on the account computer, and never reports an error to the user: a missing or untrusted
// record means no organisation, a failed deposit leaves "escrowed" false.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/identity.h"
#include "app/core/phrase.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "protect/identity.h"
#include "protect/org.h"

namespace corvane::app {

class App;
class Network;

inline constexpr std::string_view kRecoveryReaderPrefix = "recovery:";
inline constexpr char kOrgPath[] = "/api/protect/org?domain=";
inline constexpr char kEscrowPath[] = "/api/protect/escrow";

// The text after the last "@" of `email`, lower-cased; empty when there is no "@".
std::string DomainOfEmail(std::string_view email);

// The envelope reader name of an organisation's recovery key: "recovery:" followed by the 64
// lower-case hex characters of HashKey(recovery_pub).
std::string RecoveryAddress(ByteView recovery_pub);

// The organisation record of `domain` at the node service, when it is valid, in force and
// vouched for by a gateway that the gateway cache trusts; else none.
std::optional<protect::OrgDomain> Org(const Network& network, std::string_view domain);

// Seals the phrase for the record's recovery key and signs the escrow with the account key.
// `email` is put in canonical form.
Result<protect::RecoveryEscrow> MakeEscrow(const Keys& keys, std::string_view email,
                                           const protect::OrgDomain& record,
                                           std::string_view phrase, int64_t now);

// One run of the organisation and escrow task with the phrase that set-up or unlock just used.
// The phrase is wiped before this returns (right after sealing when there is something to seal).
void EscrowIfAsked(App& app, std::string phrase);

// The organisation status: `status` when there is a record, otherwise none.
void SetOrg(Identity& identity, const protect::OrgDomain* record, const OrgStatus& status);

// Makes EscrowIfAsked the App's escrow task. The task holds the App weakly, so it neither keeps
// a dropped App alive nor runs on one.
void InstallEscrow(const std::shared_ptr<App>& app);

namespace internal {
// The record of an organisation answer {"found", "org"}: none when the answer is not an object,
// "found" is not true, "org" is missing or does not decode.
std::optional<protect::OrgDomain> OrgRecordOf(const json::value& answer);
// The checks a fetched record must pass: OrgDomain.Verify, its domain exactly `domain`
// lower-cased, in force at `now`, and its gateway trusted.
bool OrgAcceptable(const protect::OrgDomain& record, std::string_view domain, int64_t now,
                   const std::function<bool(ByteView)>& trusted);
}  // namespace internal

}  // namespace corvane::app
