// Raw Subject lines of whole messages: each value is one unfolded, trimmed line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/outgoing/mime_read.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::app;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  for (const std::string& v : RawSubjects(message)) {
    if (v.find('\n') != std::string::npos) __builtin_trap();
    if (corvane::ValidUTF8(v) && corvane::TrimSpace(v) != v) __builtin_trap();
  }
  return 0;
}
