// The small loopback HTTP client that finds a running copy of this program and opens it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::app {

struct LocalAnswer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port with a deadline over the whole exchange; at most
// `max_body` bytes of the answer body are kept.
Result<LocalAnswer> LocalRequest(int port, const std::string& method, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body, std::chrono::milliseconds timeout,
                                 size_t max_body);

// A running copy of this program on `port`: its base address, or empty.
std::string RunningInstance(int port);
// The address that opens that copy's interface with a fresh session code.
std::string InstanceOpenURL(const std::string& base);

}  // namespace corvane::app
