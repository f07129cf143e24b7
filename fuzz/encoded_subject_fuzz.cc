// Subjects as an IMAP server's envelope or a mail program's header gives them: the decoded text
// is always UTF-8 and never more than three bytes for each byte read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "net/encoded_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view subject(reinterpret_cast<const char*>(data), size);
  const std::string decoded = corvane::net::DecodeEnvelopeSubject(subject);
  if (!corvane::ValidUTF8(decoded)) __builtin_trap();
  if (decoded.size() > 3 * size) __builtin_trap();
  return 0;
}
