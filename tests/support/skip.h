// A test that cannot run on this machine (a peer program that is not installed) shows as skipped
// to CTest. Where the test command installed the peers (CORVANE_REQUIRE_PEERS=1), a missing peer
// is a failure instead: nothing passes there without having run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace corvane::test {

inline bool PeersRequired() {
  const char* v = std::getenv("CORVANE_REQUIRE_PEERS");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace corvane::test

// Ends the test as skipped, or as failed where peers are required; `why` names what is missing.
// Use it as a statement of its own (in braces after an "if").
#define CORVANE_SKIP_WITHOUT_PEER(why)               \
  if (::corvane::test::PeersRequired())              \
    FAIL() << "required peer missing: " << (why);    \
  else                                               \
    GTEST_SKIP() << (why)
