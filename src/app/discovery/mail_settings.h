// The mail server settings that discovery suggests, and the built-in table of well-known
// providers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvane::app {

struct MailSettings {
  std::string provider;  // the provider's name, or the domain
  std::string smtp_host;
  int smtp_port = 0;
  bool implicit_tls = false;  // TLS from the first byte; else STARTTLS on a plain connection
  std::string imap_host;      // empty when not known
  int imap_port = 0;          // 0 when not known
  std::string source;         // "builtin", "autoconfig" or "srv"
  std::string app_password_note;
  std::string help_url;

  bool operator==(const MailSettings&) const = default;
};

// JSON in the fixed key order; empty optional members are left out.
json::object EncodeMailSettings(const MailSettings& s);

// A copy of the built-in entry for a lower-case mail domain, or none.
std::optional<MailSettings> BuiltinSettings(std::string_view domain);

// The domains of the built-in table, sorted (for tests and diagnostics).
std::vector<std::string> BuiltinDomains();

}  // namespace corvane::app
