// Secure replies and what they carry: the record from the node service, the strict readers of
// the decrypted text and files, and the reply-notice recognisers on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protect/record_codec.h"
#include "protect/secure_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::protect;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = DecodeRecord<SecureReply>(text)) {
    (void)r->Verify();
    auto again = SecureReply::FromJSON(r->ToJSON());
    if (!again || !(*again == *r)) __builtin_trap();
    (void)ReplyMatchesEnvelope(*r, text, "abc");
  }
  const corvane::ByteView bytes(data, size);
  (void)ParseReplyText(bytes);
  if (auto f = ParseReplyFilesPlain(bytes)) (void)CheckReplyFiles(f->files);
  (void)CheckReplyFileName(text);
  (void)StrictBase64(text);
  const std::string canonical = CanonicalMail(text);
  if (CanonicalMail(canonical) != canonical) __builtin_trap();  // canonical form is a fixed point
  if (auto id = ExtractReplyID(text)) (void)IsReplyMail(text, *id);
  return 0;
}
