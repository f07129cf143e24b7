#include "app/core/network.h"

#include <vector>

#include "corvane_config.h"
#include "protect/email.h"

namespace corvane::app {
namespace {

// The validator set that authorises gateways, from the build configuration.
std::vector<std::string> BuiltinValidators() {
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
      gateways_(NewGatewayTrust(BuiltinValidators(), hasher_)) {}

void Network::RefreshGateways() const { app::RefreshGateways(gateways_.get(), node_, Now()); }

bool Network::GatewayTrusted(ByteView pub) const {
  return app::GatewayTrusted(gateways_.get(), pub);
}

Result<RemoteIdentity> Network::identity(std::string_view email, bool fresh) const {
  json::value answer;
  if (auto st = node_.fetch(IdentityPath(protect::NormalizeEmail(email)), fresh, &answer); !st)
    return st.error();
  IdentityChecks checks;
  checks.hasher = hasher_.get();
  checks.now = Now();
  checks.refresh_gateways = [this] { RefreshGateways(); };
  checks.trusted = [this](ByteView pub) { return GatewayTrusted(pub); };
  return ReadIdentityAnswer(answer, email, checks);
}

}  // namespace corvane::app
