#include "net/dns_srv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace corvane::net {
namespace {

using namespace std::chrono_literals;

SRVRecord rec(uint16_t priority, uint16_t weight, std::string target) {
  return SRVRecord{priority, weight, 25, std::move(target)};
}

TEST(OrderSRVTest, PriorityFirstThenWeightedChoice) {
  std::map<std::string, int> first;
  for (int i = 0; i < 2000; ++i) {
    std::vector<SRVRecord> r = {rec(20, 0, "late."), rec(10, 1, "light."), rec(10, 0, "zero."),
                                rec(10, 9, "heavy."), rec(5, 0, "top.")};
    OrderSRV(r);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].target, "top.");
    EXPECT_EQ(r[4].target, "late.");
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(r[j].priority, 10);
    // A record of weight 0 only comes once the weighted ones of its priority are placed.
    EXPECT_EQ(r[3].target, "zero.");
    ++first[r[1].target];
  }
  // "heavy" has nine times the weight of "light": it leads the group far more often.
  EXPECT_GT(first["heavy."], 1500);
  EXPECT_GT(first["light."], 50);
}

TEST(LookupSRVTest, RefusesBadNameServersAndPastDeadlines) {
  for (const char* ns : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "localhost:53", "::1:53",
                         "127.0.0.1:5x"}) {
    ResolverOptions o;
    o.nameserver = ns;
    auto r = LookupSRV("submission", "tcp", "example.test", o);
    ASSERT_FALSE(r.ok()) << ns;
    EXPECT_NE(r.error().text().find("address:port"), std::string::npos) << r.error().text();
  }
  ResolverOptions o;
  o.nameserver = "127.0.0.1:9";
  o.deadline = std::chrono::steady_clock::now() - 1ms;
  auto r = LookupSRV("submission", "tcp", "example.test", o);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("in time"), std::string::npos) << r.error().text();
}

// A name server that never answers (a bound UDP socket nobody reads) is given up at the deadline.
TEST(LookupSRVTest, SilentNameServerStopsAtTheDeadline) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ResolverOptions o;
  o.nameserver = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  const auto start = std::chrono::steady_clock::now();
  o.deadline = start + 300ms;
  auto r = LookupSRV("submission", "tcp", "example.test", o);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(fd);
}

}  // namespace
}  // namespace corvane::net
