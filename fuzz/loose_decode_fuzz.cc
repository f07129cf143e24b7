// Header texts with RFC 2047 encoded words, as found in Subject lines and attachment names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/outgoing/mime_read.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = LooseDecode(text);
  // Without the start of an encoded word there is nothing to decode.
  if (text.find("=?") == std::string_view::npos && out != text) __builtin_trap();
  (void)ParseMediaType(text);
  (void)ParseDisposition(text);
  if (!corvane::ValidUTF8(DecodeCharset("latin1", out))) __builtin_trap();
  return 0;
}
