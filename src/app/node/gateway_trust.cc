#include "app/node/gateway_trust.h"

#include <algorithm>
#include <mutex>

#include "app/node/node_client.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "base/text.h"

namespace corvane::app {
namespace {

// A missing or null member reads as empty bytes.
Result<Bytes> Base64Member(const json::object& o, std::string_view key) {
  const json::value* v = FindFold(o, key);
  if (v == nullptr || v->is_null()) return Bytes();
  if (!v->is_string()) return Error("json: \"" + std::string(key) + "\" must be base64 text");
  auto b = Base64Decode(std::string_view(v->as_string().data(), v->as_string().size()));
  if (!b.ok()) return Error("json: \"" + std::string(key) + "\": " + b.error().text());
  return b;
}

}  // namespace

Result<GatewayAuth> GatewayAuth::FromJSON(const json::value& v) {
  if (!v.is_object()) return Error("json: a gateway authorisation must be an object");
  const json::object& o = v.as_object();
  GatewayAuth a;
  auto gw = Base64Member(o, "gateway_pub");
  if (!gw.ok()) return gw.error();
  a.gateway_pub = std::move(*gw);
  const json::value* d = FindFold(o, "domain");
  if (d != nullptr && !d->is_null()) {
    if (!d->is_string()) return Error("json: \"domain\" must be a string");
    a.domain = std::string(d->as_string().data(), d->as_string().size());
  }
  auto issuer = Base64Member(o, "issuer_pub");
  if (!issuer.ok()) return issuer.error();
  a.issuer_pub = std::move(*issuer);
  const json::value* ts = FindFold(o, "ts_nano");
  if (ts != nullptr && !ts->is_null()) {
    if (ts->is_int64()) {
      a.ts_nano = ts->as_int64();
    } else if (ts->is_uint64() && ts->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      a.ts_nano = static_cast<int64_t>(ts->as_uint64());
    } else {
      return Error("json: \"ts_nano\" must be a whole number");
    }
  }
  auto sig = Base64Member(o, "signature");
  if (!sig.ok()) return sig.error();
  a.signature = std::move(*sig);
  return a;
}

json::value GatewayAuth::ToJSON() const {
  json::object o;
  o["gateway_pub"] = Base64Encode(gateway_pub);
  o["domain"] = domain;
  o["issuer_pub"] = Base64Encode(issuer_pub);
  o["ts_nano"] = ts_nano;
  o["signature"] = Base64Encode(signature);
  return o;
}

Bytes GatewayAuthSignable(ByteView gateway_pub, std::string_view domain, int64_t ts_nano) {
  Bytes out(kGatewayAuthTag.size() + gateway_pub.size() + domain.size() + 8);
  auto at = std::copy(kGatewayAuthTag.begin(), kGatewayAuthTag.end(), out.begin());
  at = std::copy(gateway_pub.begin(), gateway_pub.end(), at);
  at = std::copy(domain.begin(), domain.end(), at);
  const uint64_t t = static_cast<uint64_t>(ts_nano);
  for (int shift = 56; shift >= 0; shift -= 8) *at++ = static_cast<uint8_t>(t >> shift);
  return out;
}

GatewayTrust::GatewayTrust(const std::vector<std::string>& validators,
                           std::shared_ptr<const crypto::Hasher> hasher)
    : hasher_(std::move(hasher)) {
  for (const auto& v : validators) {
    std::string id = ToLowerSimple(TrimSpace(v));
    if (!id.empty()) validator_.insert(std::move(id));
  }
}

std::unique_ptr<GatewayTrust> NewGatewayTrust(const std::vector<std::string>& validators,
                                              std::shared_ptr<const crypto::Hasher> hasher) {
  return std::make_unique<GatewayTrust>(validators, std::move(hasher));
}

bool GatewayTrust::AcceptLocked(const GatewayAuth* auth) {
  if (auth == nullptr || auth->gateway_pub.size() != crypto::kEd25519PublicSize ||
      auth->issuer_pub.size() != crypto::kEd25519PublicSize) {
    return false;
  }
  Bytes digest = hasher_->Hash(auth->issuer_pub);
  if (digest.size() < 32) return false;
  const std::string issuer = HexEncode(ByteView(digest.data(), 32));
  if (validator_.count(issuer) == 0) return false;
  if (!crypto::Verify(GatewayAuthSignable(auth->gateway_pub, auth->domain, auth->ts_nano),
                      auth->signature, auth->issuer_pub)) {
    return false;
  }
  const std::string key = HexEncode(auth->gateway_pub);
  const std::string domain = ToLowerSimple(TrimSpace(auth->domain));
  auto& domains = trusted_[key];
  if (std::find(domains.begin(), domains.end(), domain) == domains.end()) {
    domains.push_back(domain);
  }
  return true;
}

size_t GatewayTrust::replace(const std::vector<std::optional<GatewayAuth>>& list,
                             int64_t now_nanos) {
  WriterLock lock(mu_);
  trusted_.clear();
  for (const auto& entry : list) AcceptLocked(entry ? &*entry : nullptr);
  fetched_at_ = now_nanos;
  return trusted_.size();
}

bool GatewayTrust::stale(int64_t now_nanos) const {
  ReaderLock lock(mu_);
  if (!fetched_at_) return true;
  return now_nanos - *fetched_at_ > std::chrono::nanoseconds(kGatewayCacheLife).count();
}

bool GatewayTrust::TrustedPub(ByteView pub) const {
  if (pub.size() != crypto::kEd25519PublicSize) return false;
  const std::string key = HexEncode(pub);
  ReaderLock lock(mu_);
  return trusted_.count(key) != 0;
}

bool GatewayTrust::SendsFrom(ByteView pub, std::string_view domain) const {
  if (pub.size() != crypto::kEd25519PublicSize || domain.empty()) return false;
  const std::string key = HexEncode(pub);
  const std::string d = ToLowerSimple(domain);
  ReaderLock lock(mu_);
  auto it = trusted_.find(key);
  if (it == trusted_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), d) != it->second.end();
}

Result<std::vector<std::optional<GatewayAuth>>> DecodeGatewayList(const json::value& answer) {
  if (!answer.is_object()) return Error("json: the gateway list must be an object");
  std::vector<std::optional<GatewayAuth>> out;
  for (std::string_view key : {"gateways", "more_gateways"}) {
    const json::value* list = FindFold(answer.as_object(), key);
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_array()) return Error("json: \"" + std::string(key) + "\" must be a list");
    for (const json::value& e : list->as_array()) {
      if (e.is_null()) {
        out.emplace_back(std::nullopt);
        continue;
      }
      auto a = GatewayAuth::FromJSON(e);
      if (!a.ok()) return a.error();
      out.emplace_back(std::move(*a));
    }
  }
  return out;
}

void RefreshGateways(GatewayTrust* cache, const NodeClient& client, int64_t now_nanos) {
  if (cache == nullptr || !cache->stale(now_nanos)) return;
  json::value answer;
  if (!client.fetch("/api/protect/gateways", false, &answer).ok()) return;
  auto list = DecodeGatewayList(answer);
  if (!list.ok()) return;
  cache->replace(*list, now_nanos);
}

bool GatewayTrusted(const GatewayTrust* cache, ByteView pub) {
  return cache != nullptr && cache->TrustedPub(pub);
}

}  // namespace corvane::app
