// Identities as the node service returns them: decode, check every record, run the queries the
// verdict engine and the reader list use, and check that encoding and decoding agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "crypto/crypto.h"
#include "protect/email.h"
#include "protect/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::protect;
  static const corvane::crypto::SHA512Hasher kHasher;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ValidEmail(text);
  (void)DomainOf(text);
  auto id = DecodeRecord<Identity>(text);
  if (!id) return 0;
  (void)Verify(id->binding.get(), kHasher);
  (void)Verify(id->proof.get());
  for (const auto& d : id->devices) (void)Verify(d.get(), kHasher);
  for (const auto& r : id->device_revocations) (void)Verify(r.get(), kHasher);
  (void)Verify(id->escrow.get(), kHasher);
  const TrustTest trust_all = [](corvane::ByteView) { return true; };
  for (int64_t now : {INT64_MIN, int64_t{0}, int64_t{1'700'000'000'000'000'000}, INT64_MAX}) {
    (void)id->Level(now, trust_all);
    for (const auto& d : id->devices)
      if (d) (void)id->DeviceFor(kHasher, d->Address(kHasher), now);
  }
  (void)id->ActiveDevices();
  const std::string once = corvane::ToJSON(id->ToJSON());
  auto again = DecodeRecord<Identity>(once);
  if (!again || corvane::ToJSON(again->ToJSON()) != once) __builtin_trap();
  return 0;
}
