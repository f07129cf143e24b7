#include "app/core/network.h"

#include <vector>

#include "corvane_config.h"
#include "protect/email.h"

namespace corvane::app {
namespace {

// The validator set that authorises gateways, from the build configuration.
std::vector<std::string> builtinValidators() {
  std::vector<std::string> out;
#if defined(CORVANE_CONFIG_HAS_VALIDATORS)
  std::string_view rest = config::kValidators;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    out.emplace_back(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  }
#endif
  return out;
}

}  // namespace

Network::Network(std::string_view base, bool insecure)
    : node_(base, insecure),
      hasher_(std::make_shared<crypto::SHA512Hasher>()),
      gateways_(newGatewayTrust(builtinValidators(), hasher_)) {}

void Network::refreshGateways() const { app::refreshGateways(gateways_.get(), node_, Now()); }

bool Network::gatewayTrusted(ByteView pub) const {
  return app::gatewayTrusted(gateways_.get(), pub);
}

Result<RemoteIdentity> Network::identity(std::string_view email, bool fresh) const {
  json::value answer;
  if (auto st = node_.fetch(identityPath(protect::NormalizeEmail(email)), fresh, &answer); !st)
    return st.error();
  identityChecks checks;
  checks.hasher = hasher_.get();
  checks.now = Now();
  checks.refreshGateways = [this] { refreshGateways(); };
  checks.trusted = [this](ByteView pub) { return gatewayTrusted(pub); };
  return readIdentityAnswer(answer, email, checks);
}

}  // namespace corvane::app
