// The cache of gateways that the network's validators authorised. The node service hands out the
// authorisations; only those signed by a member of the built-in validator set count. The cache
// answers whether a gateway key is authorised at all, and whether for a given mail domain.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "crypto/crypto.h"

namespace corvane::app {

class NodeClient;

// One authorisation as the node service sends it. In JSON the byte strings are base64 text and
// "ts_nano" is a number (not a quoted string).
struct GatewayAuth {
  Bytes gateway_pub;    // "gateway_pub", must be 32 bytes
  std::string domain;   // "domain", signed exactly as received
  Bytes issuer_pub;     // "issuer_pub", the signing validator's key, must be 32 bytes
  int64_t ts_nano = 0;  // "ts_nano"; signed, never checked for age
  Bytes signature;      // "signature", Ed25519 by issuer_pub over GatewayAuthSignable

  // Members are matched without regard to case; a member of the wrong type is an error.
  static Result<GatewayAuth> FromJSON(const json::value& v);
  json::value ToJSON() const;
};

// Plain concatenation, no length prefixes:
//   offset 0   24 bytes  "kelvmail-gateway-auth:v1"
//   offset 24  32 bytes  gateway_pub
//   offset 56  n bytes   Domain exactly as received
//   offset 56+n 8 bytes  ts_nano, signed, big-endian
inline constexpr std::string_view kGatewayAuthTag = "kelvmail-gateway-auth:v1";
Bytes GatewayAuthSignable(ByteView gateway_pub, std::string_view domain, int64_t ts_nano);

// How long a filled cache is trusted before it must be fetched again (more than this is stale).
inline constexpr std::chrono::minutes kGatewayCacheLife{15};

class GatewayTrust {
 public:
  // `validators`: validator identifiers (64 hex characters each); each is trimmed and
  // lower-cased, empty ones skipped. The cache starts empty and stale.
  GatewayTrust(const std::vector<std::string>& validators,
               std::shared_ptr<const crypto::Hasher> hasher);

  // Rebuilds the cache from `list` (absent entries are skipped) under the write lock; returns
  // the number of distinct authorised gateway keys.
  size_t replace(const std::vector<std::optional<GatewayAuth>>& list, int64_t now_nanos);
  // True before the first replace, and when more than 900 s have passed since the last one.
  bool stale(int64_t now_nanos) const;
  // The key is authorised for at least one domain (even only the empty one).
  bool TrustedPub(ByteView pub) const;
  // The key is authorised for `domain` lower-cased (not trimmed).
  bool SendsFrom(ByteView pub, std::string_view domain) const;

 private:
  // Checks one entry and files it. Caller holds mu_ for writing.
  bool AcceptLocked(const GatewayAuth* auth) REQUIRES(mu_);

  const std::shared_ptr<const crypto::Hasher> hasher_;
  std::set<std::string> validator_;  // read-only after construction

  mutable SharedMutex mu_;
  // lower-case hex of a gateway key -> its lower-cased domains, in the order first seen
  std::map<std::string, std::vector<std::string>> trusted_ GUARDED_BY(mu_);
  std::optional<int64_t> fetched_at_ GUARDED_BY(mu_);
};

std::unique_ptr<GatewayTrust> NewGatewayTrust(const std::vector<std::string>& validators,
                                              std::shared_ptr<const crypto::Hasher> hasher);

// The node service's answer to GET "/api/protect/gateways": "gateways" then "more_gateways".
// A malformed entry makes the whole answer undecodable; null entries are kept as absent.
Result<std::vector<std::optional<GatewayAuth>>> DecodeGatewayList(const json::value& answer);

// The App's refresh: when `cache` exists and is stale at `now_nanos`, fetch the list (an
// ordinary request) and rebuild. Any failure leaves the cache as it was, still stale, so the
// next caller tries again. No lock is held while the request is under way.
void RefreshGateways(GatewayTrust* cache, const NodeClient& client, int64_t now_nanos);

// The App's trust test: TrustedPub of the cache; false without one.
bool GatewayTrusted(const GatewayTrust* cache, ByteView pub);

}  // namespace corvane::app
