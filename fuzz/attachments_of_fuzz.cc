// A mail message sent with a secure-link request: its files, its subject and whether it asks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/secure/secure_mail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto files = AttachmentsOf(text)) {
    size_t total = 0;
    for (const auto& f : *files) total += f.data.size();
    if (files->size() > 20 || total > 10000000) __builtin_trap();  // the limits always hold
  }
  (void)SecureRequested(text);
  (void)SecureSubject(text);
  (void)SecureTag(text);
  return 0;
}
