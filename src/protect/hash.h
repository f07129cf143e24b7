// Truncated SHA-512: account and device addresses, content hashes and record identifiers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>

#include "base/bytes.h"
#include "crypto/crypto.h"

namespace corvane::protect {

inline constexpr size_t kTruncatedHashSize = 32;

// The first 32 bytes of SHA-512 of `key`. Its lower-case hex is the address of an Ed25519 key.
Bytes HashKey(ByteView key);

// The first 32 bytes of SHA-512 over the plain concatenation of `parts`. Nothing separates the
// parts, so ("ab", "c") and ("a", "bc") hash alike: callers fix the widths of what they pass.
Bytes SHA512Trunc(std::span<const ByteView> parts);
Bytes SHA512Trunc(std::initializer_list<ByteView> parts);

// The address of `key` under `hasher`: 64 lower-case hex characters of the first 32 bytes of its
// digest (fewer when the digest is shorter).
std::string KeyAddress(const crypto::Hasher& hasher, ByteView key);

}  // namespace corvane::protect
