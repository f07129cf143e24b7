// DNS SRV look-ups (RFC 2782) through the system resolver (glibc res_nquery).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::net {

struct SRVRecord {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;  // fully qualified, with its trailing "." ("." alone: no such service)
};

struct ResolverOptions {
  // Empty: the name servers of the system's resolver configuration. Otherwise one IPv4 name
  // server as "address:port" (tests point this at a server of their own on loopback).
  std::string nameserver;
  // The look-up gives up at this instant (the resolver's own retries are bounded by it too).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Looks up the SRV records of "_service._proto.domain". The records come in the order RFC 2782
// prescribes: ascending priority, and within one priority a random order weighted by weight.
// A name that does not exist or has no SRV records gives an empty list; a resolver failure
// (no answer, time-out, server failure, malformed answer) gives an error.
Result<std::vector<SRVRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                         std::string_view domain,
                                         const ResolverOptions& options = {});

// Orders records as RFC 2782 prescribes (exposed for tests).
void OrderSRV(std::vector<SRVRecord>& records);

namespace internal {
// The SRV records of the answer section of a DNS message, in message order; records of other
// types are skipped. Exposed for tests and the fuzz target.
Result<std::vector<SRVRecord>> ParseSRVAnswer(const unsigned char* answer, size_t len);
}  // namespace internal

}  // namespace corvane::net
