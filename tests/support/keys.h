// Fixed test keys: the Ed25519 key whose seed is 32 bytes of `b`, so that a test names its keys
// by number and gets the same ones on every run.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "crypto/crypto.h"

namespace corvane::test {

inline crypto::Ed25519Key KeyFromByte(uint8_t b) {
  return *crypto::Ed25519Key::FromSeed(Bytes(32, b));
}

}  // namespace corvane::test
