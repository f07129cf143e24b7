#include "net/dns_srv.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/mutex.h"

namespace corvane::net {
namespace {

using Clock = std::chrono::steady_clock;

// res_nquery retries over UDP and falls back to TCP for truncated answers; 64 KiB holds any.
constexpr int kAnswerBufferSize = 65536;
constexpr int kDefaultRetransSeconds = 5;
constexpr int kRetries = 2;

Result<sockaddr_in> ParseNameserver(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error("name server \"" + std::string(s) +
                                                    "\" is not address:port");
  const std::string host(s.substr(0, colon));
  const std::string_view port_text = s.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535 || inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) {
    return Error("name server \"" + std::string(s) + "\" is not address:port");
  }
  sin.sin_port = htons(static_cast<uint16_t>(port));
  return sin;
}

Result<std::vector<SRVRecord>> ParseAnswer(const unsigned char* answer, int len) {
  return internal::ParseSRVAnswer(answer, static_cast<size_t>(len));
}

}  // namespace

namespace internal {

Result<std::vector<SRVRecord>> ParseSRVAnswer(const unsigned char* answer, size_t size) {
  if (size > static_cast<size_t>(kAnswerBufferSize)) return Error("the DNS answer is malformed");
  const int len = static_cast<int>(size);
  ns_msg msg;
  if (ns_initparse(answer, len, &msg) != 0) return Error("the DNS answer is malformed");
  std::vector<SRVRecord> out;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return Error("the DNS answer is malformed");
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;  // e.g. a CNAME
    const unsigned char* rd = ns_rr_rdata(rr);
    if (ns_rr_rdlen(rr) < 7) return Error("the DNS answer is malformed");
    SRVRecord r;
    r.priority = static_cast<uint16_t>(ns_get16(rd));
    r.weight = static_cast<uint16_t>(ns_get16(rd + 2));
    r.port = static_cast<uint16_t>(ns_get16(rd + 4));
    char name[NS_MAXDNAME];
    // The target may be compressed against the whole message.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, name, sizeof(name)) < 0) {
      return Error("the DNS answer is malformed");
    }
    r.target = name;
    if (r.target.empty() || r.target.back() != '.') r.target += '.';
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace internal

namespace {

Result<std::vector<SRVRecord>> Query(const std::string& name, const ResolverOptions& options) {
  std::optional<sockaddr_in> server;
  if (!options.nameserver.empty()) {
    auto parsed = ParseNameserver(options.nameserver);
    if (!parsed) return parsed.error();
    server = *parsed;
  }

  // A fresh resolver state per call: no state is shared between threads.
  struct StateDeleter {
    void operator()(struct __res_state* s) const {
      res_nclose(s);
      delete s;
    }
  };
  auto* raw = new struct __res_state;
  std::memset(raw, 0, sizeof(*raw));
  if (res_ninit(raw) != 0) {
    delete raw;
    return Error("the system's DNS resolver could not be set up");
  }
  std::unique_ptr<struct __res_state, StateDeleter> rs(raw);
  if (server) {
    rs->nscount = 1;
    rs->nsaddr_list[0] = *server;  // an IPv4 entry wins over any IPv6 one at that index
  }
  int retrans = kDefaultRetransSeconds;
  if (options.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(*options.deadline - Clock::now()).count();
    retrans = static_cast<int>(std::clamp<long long>(left, 1, kDefaultRetransSeconds));
  }
  rs->retrans = retrans;
  rs->retry = kRetries;

  std::vector<unsigned char> answer(kAnswerBufferSize);
  const int len = res_nquery(rs.get(), name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                             static_cast<int>(answer.size()));
  if (len < 0) {
    switch (rs->res_h_errno) {
      case HOST_NOT_FOUND:
      case NO_DATA:
        return std::vector<SRVRecord>{};
      case TRY_AGAIN:
        return Error("the DNS look-up of " + name + " did not get an answer");
      default:
        return Error("the DNS look-up of " + name + " failed");
    }
  }
  return ParseAnswer(answer.data(), std::min(len, static_cast<int>(answer.size())));
}

}  // namespace

void OrderSRV(std::vector<SRVRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const SRVRecord& a, const SRVRecord& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
  });
  thread_local std::minstd_rand rng(std::random_device{}());
  // Within one priority, pick each next record with probability proportional to its weight;
  // records of weight 0 (sorted first) are only chosen once the others are placed.
  for (size_t begin = 0; begin < records.size();) {
    size_t end = begin;
    uint32_t sum = 0;
    while (end < records.size() && records[end].priority == records[begin].priority) {
      sum += records[end].weight;
      ++end;
    }
    for (size_t i = begin; sum > 0 && end - i > 1; ++i) {
      const uint32_t n = std::uniform_int_distribution<uint32_t>(0, sum - 1)(rng);
      uint32_t s = 0;
      for (size_t j = i; j < end; ++j) {
        s += records[j].weight;
        if (s > n) {
          std::swap(records[i], records[j]);
          break;
        }
      }
      sum -= records[i].weight;
    }
    begin = end;
  }
}

Result<std::vector<SRVRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                         std::string_view domain,
                                         const ResolverOptions& options) {
  std::string name = "_" + std::string(service) + "._" + std::string(proto) + ".";
  name += domain;
  if (name.back() != '.') name += '.';  // fully qualified: no search list applies

  if (options.deadline && *options.deadline <= Clock::now()) {
    return Error("the DNS look-up of " + name + " did not get an answer in time");
  }
  auto finish = [](Result<std::vector<SRVRecord>> r) {
    if (r) OrderSRV(*r);
    return r;
  };
  if (!options.deadline) return finish(Query(name, options));

  // res_nquery cannot be interrupted: run it on a thread of its own and stop waiting at the
  // deadline. The thread keeps its state alive and ends by itself once the resolver gives up.
  struct Pending {
    Mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<SRVRecord>>> result GUARDED_BY(mu);
  };
  auto pending = std::make_shared<Pending>();
  std::thread([pending, name, options] {
    auto r = Query(name, options);
    MutexLock lock(pending->mu);
    pending->result.emplace(std::move(r));
    pending->cv.notify_all();
  }).detach();

  MutexLock lock(pending->mu);
  if (!pending->cv.wait_until(lock.native(), *options.deadline, [&]() REQUIRES(pending->mu) {
        return pending->result.has_value();
      })) {
    return Error("the DNS look-up of " + name + " did not get an answer in time");
  }
  return finish(std::move(*pending->result));
}

}  // namespace corvane::net
