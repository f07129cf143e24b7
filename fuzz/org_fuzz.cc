// Organisation records as the node service returns them: a domain's verification state and an
// organisation's domain record. Decode, check, walk the verified-organisation chain, and check
// that encoding and decoding agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "protect/org.h"

namespace {

template <typename T>
void RoundTrip(const T& record) {
  const std::string once = corvane::ToJSON(record.ToJSON());
  auto again = corvane::protect::DecodeRecord<T>(once);
  if (!again || corvane::ToJSON(again->ToJSON()) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::protect;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = DecodeRecord<VerifiedState>(text)) {
    (void)Verify(s->record.get());
    (void)Verify(s->revocation.get());
    for (const auto& k : s->keys_revoked) (void)Verify(k.get());
    if (s->record) {
      const auto& r = *s->record;
      (void)s->VerifiedOrg(r.domain, r.admin_pub, r.ts_nano);
      // Trust whatever root the record names, so the chain is walked past the root check.
      if (r.intermediate) {
        const std::vector<std::string> roots = {corvane::HexEncode(r.intermediate->root_pub)};
        (void)s->VerifiedOrg(r.domain, r.admin_pub, r.ts_nano, roots);
      }
    }
    RoundTrip(*s);
  }
  if (auto o = DecodeRecord<OrgDomain>(text)) {
    (void)o->Verify();
    (void)o->InForce(o->ts_nano);
    RoundTrip(*o);
  }
  return 0;
}
