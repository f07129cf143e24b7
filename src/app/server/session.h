// Session secrets and the small loopback HTTP client used to find a running copy.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::app {

// `n` random bytes from the system's source as lower-case hex; ends the process with
// `fatal_prefix` and the reason when the source fails.
std::string randomHex(size_t n, const char* fatal_prefix);

// Removes the "<name>.tmp" files that a write cut short (the program was killed between writing
// and renaming) left in the data folder, but none that a writer holds. Run once this copy owns
// its port.
void removeLeftoverTemporaries();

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

}  // namespace corvane::app
