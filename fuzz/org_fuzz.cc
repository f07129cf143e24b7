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
void roundTrip(const T& record) {
  const std::string once = corvane::ToJSON(record.ToJSON());
  auto again = corvane::protect::DecodeRecord<T>(once);
  if (!again || corvane::ToJSON(again->ToJSON()) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::protect;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = DecodeRecord<VerifiedState>(text)) {
    (void)Verify(s->Record.get());
    (void)Verify(s->Revocation.get());
    for (const auto& k : s->KeysRevoked) (void)Verify(k.get());
    if (s->Record) {
      const auto& r = *s->Record;
      (void)s->VerifiedOrg(r.Domain, r.AdminPub, r.TsNano);
      // Trust whatever root the record names, so the chain is walked past the root check.
      if (r.Intermediate) {
        const std::vector<std::string> roots = {corvane::HexEncode(r.Intermediate->RootPub)};
        (void)s->VerifiedOrg(r.Domain, r.AdminPub, r.TsNano, roots);
      }
    }
    roundTrip(*s);
  }
  if (auto o = DecodeRecord<OrgDomain>(text)) {
    (void)o->Verify();
    (void)o->InForce(o->TsNano);
    roundTrip(*o);
  }
  return 0;
}
