// Secure messages and viewer keys as the node service hands them out: decode, check, re-encode,
// and the sealed-block look-ups on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/sealed_block.h"
#include "protect/record_codec.h"
#include "protect/secure_link.h"
#include "protect/secure_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::protect;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = DecodeRecord<SecureMessage>(text)) {
    (void)m->Verify();
    (void)m->Size();
    (void)m->RecordHash();
    auto again = SecureMessage::FromJSON(m->ToJSON());
    if (!again || !(*again == *m)) __builtin_trap();  // encode and decode must agree
  }
  if (auto k = DecodeRecord<ViewerKey>(text)) (void)k->Verify();
  if (auto r = DecodeRecord<SecureRevocation>(text)) (void)r->Signable();
  if (auto b = corvane::mail::ParseSealedBlock(text)) (void)b->WrapFor("addr");
  (void)corvane::mail::SealedFor(text, "abc");
  (void)LinkHost(text);
  return 0;
}
