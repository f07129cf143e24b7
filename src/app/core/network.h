// The agent's side of the network: the node client, the gateways it trusts (authorised by the
// build's validator set) and the look-up of an identity with every record checked, on the App's
// clock. Everything here is fixed once the App is made (tests set the clock before anything
// runs), so this part has no lock of its own; the gateway cache keeps its own.
//
// Locks: none held here. Calls only into the gateway cache and the node client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/identity_lookup.h"
#include "app/node/gateway_trust.h"
#include "app/node/node_client.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"

namespace corvane::app {

class Network {
 public:
  // `base` is the -api value, `insecure` the -insecure-node flag.
  Network(std::string_view base, bool insecure);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const std::string& APIBase() const { return node_.APIBase(); }
  bool Insecure() const { return node_.Insecure(); }
  const crypto::Hasher& hasher() const { return *hasher_; }
  std::shared_ptr<const crypto::Hasher> SharedHasher() const { return hasher_; }
  // The node client: the 20-second and the 300-second clients on one transport.
  const NodeClient& node() const { return node_; }
  GatewayTrust* gateways() const { return gateways_.get(); }
  void RefreshGateways() const;
  bool GatewayTrusted(ByteView pub) const;

  // The checked identity of `email` at the node service; only transport and decoding failures
  // are errors.
  Result<RemoteIdentity> identity(std::string_view email, bool fresh) const;

  // The App's clock, nanoseconds since 1970.
  int64_t Now() const { return now_ ? now_() : NowUnixNano(); }
  // Tests move the clock (nanoseconds since 1970), before anything else runs.
  void SetClockForTest(std::function<int64_t()> now) { now_ = std::move(now); }

 private:
  NodeClient node_;
  const std::shared_ptr<const crypto::Hasher> hasher_;
  const std::unique_ptr<GatewayTrust> gateways_;
  std::function<int64_t()> now_;
};

}  // namespace corvane::app
