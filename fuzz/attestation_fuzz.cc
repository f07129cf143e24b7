// Attestation records as fetched from the node service: decode, check, and ask whether they are
// addressed to someone; the body and subject normalisers run on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "protect/attestation.h"
#include "protect/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::protect;
  static const corvane::crypto::SHA512Hasher kHasher;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = DecodeRecord<Attestation>(text)) {
    (void)a->Verify(kHasher);
    const std::vector<std::string> to = {"bob@example.org", a->from_email};
    (void)a->AddressedTo(kHasher, to);
    (void)DeriveAttestationID(kHasher, *a);
    auto again = Attestation::FromJSON(a->ToJSON());
    if (!again || !(*again == *a)) __builtin_trap();  // encode and decode must agree
  }
  (void)HashBody(kHasher, text);
  (void)NormalizeSubject(text);
  (void)ExtractEncrypted(text);
  return 0;
}
