#include "protect/hash.h"

#include <algorithm>

#include "base/encoding.h"

namespace corvane::protect {

Bytes HashKey(ByteView key) {
  Bytes digest = crypto::SHA512(key);
  digest.resize(kTruncatedHashSize);
  return digest;
}

Bytes SHA512Trunc(std::span<const ByteView> parts) {
  crypto::SHA512Stream stream;
  for (ByteView part : parts) stream.Update(part);
  Bytes digest = stream.Final();
  digest.resize(kTruncatedHashSize);
  return digest;
}

Bytes SHA512Trunc(std::initializer_list<ByteView> parts) {
  return SHA512Trunc(std::span<const ByteView>(parts.begin(), parts.size()));
}

std::string KeyAddress(const crypto::Hasher& hasher, ByteView key) {
  Bytes digest = hasher.Hash(key);
  digest.resize(std::min(digest.size(), kTruncatedHashSize));
  return HexEncode(digest);
}

}  // namespace corvane::protect
