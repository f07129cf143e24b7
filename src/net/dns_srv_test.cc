#include "net/dns_srv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace corvane::net {
namespace {

using namespace std::chrono_literals;

SRVRecord Rec(uint16_t priority, uint16_t weight, std::string target) {
  return SRVRecord{priority, weight, 25, std::move(target)};
}

TEST(OrderSRVTest, PriorityFirstThenWeightedChoice) {
  std::map<std::string, int> first;
  for (int i = 0; i < 2000; ++i) {
    std::vector<SRVRecord> r = {Rec(20, 0, "late."), Rec(10, 1, "light."), Rec(10, 0, "zero."),
                                Rec(10, 9, "heavy."), Rec(5, 0, "top.")};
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

// A name server on a loopback UDP port that answers every query with what `answer` makes of it.
class FakeDNS {
 public:
  using Answer = std::function<std::string(const std::string& query)>;
  explicit FakeDNS(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDNS() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string nameserver() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      const std::string reply = answer_(std::string(buf, static_cast<size_t>(n)));
      (void)!::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string U16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A name in DNS labels ("a.example." -> 1 'a' 7 "example" 0).
std::string Labels(const std::string& name) {
  std::string out;
  size_t at = 0;
  while (at < name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - at);
    out += name.substr(at, dot - at);
    at = dot + 1;
  }
  return out + '\0';
}

std::string SRVData(unsigned priority, unsigned weight, unsigned port, const std::string& target) {
  return U16(priority) + U16(weight) + U16(port) + Labels(target);
}

// A record of the answer section, named by a pointer to the question's name.
std::string Rr(unsigned type, const std::string& rdata) {
  return U16(0xC00C) + U16(type) + U16(1) + std::string("\0\0\x0e\x10", 4) + U16(rdata.size()) +
         rdata;
}

// The reply to `query`: its id and question, the response code and `count` answer records.
std::string Reply(const std::string& query, unsigned rcode, unsigned count,
                  const std::string& records) {
  size_t end = 12;
  while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
  const std::string question = query.substr(12, end + 5 - 12);
  return query.substr(0, 2) + U16(0x8180 | rcode) + U16(1) + U16(count) + U16(0) + U16(0) +
         question + records;
}

TEST(LookupSRVTest, AnswersOfEveryShape) {
  constexpr unsigned kSRV = 33, kCNAME = 5, kTXT = 16;
  const std::string malformed = "the DNS answer is malformed";
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> answer;
    std::vector<std::string> targets;  // in order; empty with no error: no records
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two records, in priority order",
       [](const std::string& q) {
         return Reply(q, 0, 2,
                      Rr(kSRV, SRVData(20, 0, 587, "b.example.test")) +
                          Rr(kSRV, SRVData(10, 0, 465, "a.example.test")));
       },
       {"a.example.test.", "b.example.test."},
       ""},
      {"a CNAME is skipped",
       [](const std::string& q) {
         return Reply(q, 0, 2,
                      Rr(kCNAME, Labels("alias.example.test")) +
                          Rr(kSRV, SRVData(0, 0, 587, "mail.example.test")));
       },
       {"mail.example.test."},
       ""},
      {"a target compressed against the question",
       [](const std::string& q) {
         return Reply(q, 0, 1, Rr(kSRV, SRVData(0, 0, 25, "").substr(0, 6) + U16(0xC00C)));
       },
       {"_submission._tcp.example.test."},
       ""},
      {"only a TXT record",
       [](const std::string& q) { return Reply(q, 0, 1, Rr(kTXT, "\x02hi")); },
       {},
       ""},
      {"no records", [](const std::string& q) { return Reply(q, 0, 0, ""); }, {}, ""},
      {"no such name", [](const std::string& q) { return Reply(q, 3, 0, ""); }, {}, ""},
      {"server failure",
       [](const std::string& q) { return Reply(q, 2, 0, ""); },
       {},
       "the DNS look-up of _submission._tcp.example.test. did not get an answer"},
      {"refused",
       [](const std::string& q) { return Reply(q, 5, 0, ""); },
       {},
       "the DNS look-up of _submission._tcp.example.test. did not get an answer"},
      {"a record too short for priority, weight, port and target",
       [](const std::string& q) { return Reply(q, 0, 1, Rr(kSRV, "\0\x01\0\x02\0")); },
       {},
       malformed},
      {"a target pointing past the message",
       [](const std::string& q) {
         return Reply(q, 0, 1, Rr(kSRV, SRVData(0, 0, 25, "").substr(0, 6) + U16(0xC0FF)));
       },
       {},
       malformed},
      {"a record cut off",
       [](const std::string& q) {
         std::string r = Reply(q, 0, 1, Rr(kSRV, SRVData(0, 0, 25, "mail.example.test")));
         return r.substr(0, r.size() - 8);
       },
       {},
       malformed},
      {"more records announced than sent",
       [](const std::string& q) {
         return Reply(q, 0, 2, Rr(kSRV, SRVData(0, 0, 25, "mail.example.test")));
       },
       {},
       malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDNS dns(c.answer);
    ResolverOptions o;
    o.nameserver = dns.nameserver();
    o.deadline = std::chrono::steady_clock::now() + 20s;  // a hang guard only
    auto r = LookupSRV("submission", "tcp", "example.test", o);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> got;
    for (const auto& rec : *r) got.push_back(rec.target);
    EXPECT_EQ(got, c.targets);
  }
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
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "the DNS look-up of _submission._tcp.example.test. did not get an answer in time");
  // Without the deadline the resolver's own retries would take ten seconds and more.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ::close(fd);
}

}  // namespace
}  // namespace corvane::net
