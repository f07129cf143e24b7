// Autoconfig documents come from any web server a domain names: the reader must never crash,
// hang or return settings without an outgoing host and port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/discovery/autoconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto s = corvane::app::ParseAutoconfig(xml, "example.org");
  if (s.ok()) {
    if (s->smtp_host.empty() || s->smtp_port < 1 || s->smtp_port > 65535 ||
        s->source != "autoconfig" || s->provider.empty() ||
        (s->imap_host.empty() != (s->imap_port == 0))) {
      std::abort();
    }
  }
  return 0;
}
