// The usual ports of the mail protocols, taken when a setting gives port 0: IMAP over TLS (993),
// IMAP with STARTTLS (143) and the outgoing proxy's own (1025). The environment may move them
// (CORVANE_DEFAULT_IMAPS_PORT, CORVANE_STARTTLS_IMAP_PORT, CORVANE_DEFAULT_PROXY_PORT), so that
// tests never depend on what else this computer runs on the real ones.
#pragma once

namespace corvane::app {

struct DefaultPorts {
  int imaps = 993;
  int starttls_imap = 143;
  int proxy = 1025;
};

// Read once from the environment; a value that is not a port from 1 to 65535 is ignored.
const DefaultPorts& MailDefaultPorts();

}  // namespace corvane::app
