// DNS answers as a name server (or anyone able to forge its UDP replies) may send them, through
// the SRV reader: a malformed message is an error value, never a crash, and every record read
// has a fully qualified target.
#include <cstddef>
#include <cstdint>

#include "net/dns_srv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = corvane::net::internal::ParseSRVAnswer(data, size);
  if (records) {
    for (const auto& r : *records) {
      if (r.target.empty() || r.target.back() != '.') __builtin_trap();
    }
  }
  return 0;
}
