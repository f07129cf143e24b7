#include "app/node/gateway_trust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/node/node_client.h"
#include "base/encoding.h"
#include "net/test_http_server.h"
#include "support/keys.h"

namespace corvane::app {
namespace {

constexpr int64_t kSecond = 1000000000LL;

using test::KeyFromByte;

std::string ValidatorID(const crypto::Ed25519Key& k) {
  Bytes d = crypto::SHA512(k.Public());
  return HexEncode(ByteView(d.data(), 32));
}

GatewayAuth Authorise(const crypto::Ed25519Key& validator, ByteView gateway, std::string domain,
                      int64_t ts = 1700000000 * kSecond) {
  GatewayAuth a;
  a.gateway_pub.assign(gateway.begin(), gateway.end());
  a.domain = std::move(domain);
  a.issuer_pub = validator.Public();
  a.ts_nano = ts;
  a.signature = validator.Sign(GatewayAuthSignable(a.gateway_pub, a.domain, a.ts_nano));
  return a;
}

class GatewayTrustTest : public ::testing::Test {
 protected:
  crypto::Ed25519Key validator_ = KeyFromByte(1);
  crypto::Ed25519Key outsider_ = KeyFromByte(2);
  crypto::Ed25519Key gateway_ = KeyFromByte(3);
  crypto::Ed25519Key other_gateway_ = KeyFromByte(4);
  // The identifier as configured, with the white space and capitals a setting may carry.
  GatewayTrust trust_{{"  " + ToUpper(ValidatorID(validator_)) + " ", "", "  "},
                      std::make_shared<crypto::SHA512Hasher>()};

  static std::string ToUpper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST_F(GatewayTrustTest, SignableBytesArePlainConcatenation) {
  Bytes pub(32, 0xab);
  Bytes s = GatewayAuthSignable(pub, "Ex.org ", 0x0102030405060708LL);
  ASSERT_EQ(s.size(), 24u + 32 + 7 + 8);
  EXPECT_EQ(AsString(ByteView(s.data(), 24)), "kelvmail-gateway-auth:v1");
  EXPECT_EQ(s[24], 0xab);
  EXPECT_EQ(AsString(ByteView(s.data() + 56, 7)), "Ex.org ");
  EXPECT_EQ(HexEncode(ByteView(s.data() + 63, 8)), "0102030405060708");
}

TEST_F(GatewayTrustTest, DomainsOfOneKeyAccumulateLowerCased) {
  size_t n = trust_.replace({Authorise(validator_, gateway_.Public(), "Example.org"),
                             Authorise(validator_, gateway_.Public(), "mail.example.org"),
                             Authorise(validator_, gateway_.Public(), "example.org")},
                            0);
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(trust_.TrustedPub(gateway_.Public()));
  EXPECT_TRUE(trust_.SendsFrom(gateway_.Public(), "example.org"));
  EXPECT_TRUE(trust_.SendsFrom(gateway_.Public(), "EXAMPLE.org"));
  EXPECT_TRUE(trust_.SendsFrom(gateway_.Public(), "mail.example.org"));
  EXPECT_FALSE(trust_.SendsFrom(gateway_.Public(), " example.org"));  // not trimmed
  EXPECT_FALSE(trust_.SendsFrom(gateway_.Public(), "other.org"));
  EXPECT_FALSE(trust_.TrustedPub(other_gateway_.Public()));
}

TEST_F(GatewayTrustTest, EntriesThatFailAnyTestAreDropped) {
  GatewayAuth changed = Authorise(validator_, gateway_.Public(), "example.org");
  changed.domain += " ";  // one byte more than was signed
  GatewayAuth long_key = Authorise(validator_, Bytes(33, 7), "example.org");
  GatewayAuth short_issuer = Authorise(validator_, other_gateway_.Public(), "example.org");
  short_issuer.issuer_pub.pop_back();
  GatewayAuth bad_sig = Authorise(validator_, other_gateway_.Public(), "example.org");
  bad_sig.signature[0] ^= 1;
  size_t n = trust_.replace(
      {std::nullopt, Authorise(outsider_, gateway_.Public(), "example.org"), changed, long_key,
       short_issuer, bad_sig, Authorise(validator_, other_gateway_.Public(), "example.net")},
      0);
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(trust_.TrustedPub(gateway_.Public()));
  EXPECT_TRUE(trust_.SendsFrom(other_gateway_.Public(), "example.net"));
  EXPECT_FALSE(trust_.SendsFrom(other_gateway_.Public(), "example.org"));
}

TEST_F(GatewayTrustTest, EmptyDomainTrustsTheKeyButSendsFromNothing) {
  EXPECT_EQ(trust_.replace({Authorise(validator_, gateway_.Public(), "")}, 0), 1u);
  EXPECT_TRUE(trust_.TrustedPub(gateway_.Public()));
  EXPECT_FALSE(trust_.SendsFrom(gateway_.Public(), ""));
  EXPECT_FALSE(trust_.TrustedPub(Bytes(31, 0)));
  EXPECT_FALSE(trust_.SendsFrom(Bytes(33, 0), "example.org"));
}

TEST_F(GatewayTrustTest, StaleAfterMoreThanFifteenMinutes) {
  const int64_t t0 = 1700000000 * kSecond;
  EXPECT_TRUE(trust_.stale(t0));
  trust_.replace({}, t0);
  EXPECT_FALSE(trust_.stale(t0 + 900 * kSecond));
  EXPECT_TRUE(trust_.stale(t0 + 900 * kSecond + 1));
}

TEST_F(GatewayTrustTest, ReplaceRebuildsWhole) {
  trust_.replace({Authorise(validator_, gateway_.Public(), "example.org")}, 0);
  trust_.replace({Authorise(validator_, other_gateway_.Public(), "example.org")}, 1);
  EXPECT_FALSE(trust_.TrustedPub(gateway_.Public()));
  EXPECT_TRUE(trust_.TrustedPub(other_gateway_.Public()));
  EXPECT_EQ(trust_.replace({}, 2), 0u);
  EXPECT_FALSE(trust_.TrustedPub(other_gateway_.Public()));
}

TEST_F(GatewayTrustTest, RefreshFetchesWhenStaleAndKeepsTheOldListOnFailure) {
  std::atomic<int> mode{0};  // 0: the list, 1: HTML error page, 2: a malformed entry
  json::object answer;
  answer["gateways"] =
      json::array{Authorise(validator_, gateway_.Public(), "example.org").ToJSON()};
  answer["more_gateways"] =
      json::array{nullptr, Authorise(validator_, other_gateway_.Public(), "example.net").ToJSON()};
  const std::string good = ToJSON(answer);
  json::object malformed = answer;
  malformed["gateways"].as_array()[0].as_object()["ts_nano"] = "1700000000";
  const std::string bad = ToJSON(malformed);
  net::internal::TestHTTPServer server([&](const net::internal::TestRequest& r) {
    net::internal::TestReply reply;
    EXPECT_EQ(r.target, "/api/protect/gateways");
    EXPECT_EQ(r.Header("Cache-Control"), "");
    reply.body = mode == 0 ? good : mode == 1 ? "<html>down</html>" : bad;
    reply.status = mode == 1 ? 502 : 200;
    return reply;
  });
  NodeClient client(server.base(), false);
  const int64_t t0 = 1700000000 * kSecond;

  RefreshGateways(&trust_, client, t0);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(GatewayTrusted(&trust_, gateway_.Public()));
  EXPECT_TRUE(trust_.SendsFrom(other_gateway_.Public(), "example.net"));

  RefreshGateways(&trust_, client, t0 + 60 * kSecond);  // fresh: no request
  EXPECT_EQ(server.requests(), 1);

  for (int m : {1, 2}) {
    mode = m;
    RefreshGateways(&trust_, client, t0 + 901 * kSecond);
    EXPECT_TRUE(GatewayTrusted(&trust_, gateway_.Public())) << m;
    EXPECT_TRUE(trust_.stale(t0 + 901 * kSecond)) << m;
  }
  EXPECT_EQ(server.requests(), 3);
  EXPECT_FALSE(GatewayTrusted(nullptr, gateway_.Public()));
}

// Refreshes on one thread while others ask: every list the node hands out trusts gateway_
// (for one domain or another) and never the outsider's key, so no reader may see gateway_
// untrusted or the outsider trusted, whichever rebuild it meets. Half the refreshes fail and
// must leave the previous list in place.
TEST_F(GatewayTrustTest, RefreshRacingWithReaders) {
  const crypto::Ed25519Key forged = KeyFromByte(5);
  auto list = [&](const std::string& domain) {
    json::object answer;
    answer["gateways"] = json::array{
        Authorise(validator_, gateway_.Public(), domain).ToJSON(),
        Authorise(outsider_, forged.Public(), domain).ToJSON(),  // not by a validator
    };
    return ToJSON(answer);
  };
  const std::string lists[] = {list("example.org"), list("example.net")};
  std::atomic<int> served{0};
  net::internal::TestHTTPServer server([&](const net::internal::TestRequest&) {
    const int n = served.fetch_add(1);
    net::internal::TestReply reply;
    if (n % 2 == 1) {
      reply.status = 502;
      reply.body = "<html>down</html>";
    } else {
      reply.body = lists[(n / 2) % 2];
    }
    return reply;
  });
  NodeClient client(server.base(), false);
  const int64_t t0 = 1700000000 * kSecond;
  RefreshGateways(&trust_, client, t0);
  ASSERT_TRUE(GatewayTrusted(&trust_, gateway_.Public()));

  std::atomic<bool> done{false};
  std::atomic<int> untrusted{0}, forged_trusted{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        if (!GatewayTrusted(&trust_, gateway_.Public())) ++untrusted;
        if (GatewayTrusted(&trust_, forged.Public())) ++forged_trusted;
        if (trust_.SendsFrom(forged.Public(), "example.org")) ++forged_trusted;
        ++reads;
      }
    });
  }
  for (int i = 1; i <= 60; ++i) RefreshGateways(&trust_, client, t0 + i * 901 * kSecond);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(served.load(), 61);
  EXPECT_EQ(untrusted.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(forged_trusted.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace corvane::app
