// Works out a user's mail server settings from their e-mail address: the built-in table first,
// then the domain's autoconfig documents and the public autoconfig database, then DNS SRV
// records for submission. The result is a suggestion; nothing is saved.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/discovery/mail_settings.h"
#include "base/error.h"
#include "base/json.h"

namespace corvane::app {

// Where discovery looks. The defaults are the real public sources; tests point them at servers
// of their own on loopback. In the addresses, "{domain}" stands for the mail domain.
struct DiscoverySources {
  std::string autoconfig_url = "https://autoconfig.{domain}/mail/config-v1.1.xml";
  std::string well_known_url = "https://{domain}/.well-known/autoconfig/mail/config-v1.1.xml";
  // The public autoconfig database (the Thunderbird ISPDB).
  std::string ispdb_url = "https://autoconfig.thunderbird.net/v1.1/{domain}";
  // Empty: the system's resolver. Otherwise one IPv4 name server as "address:port".
  std::string nameserver;
};

struct DiscoveryContext {
  std::chrono::steady_clock::time_point deadline;  // of the whole discovery
  DiscoverySources sources;
};

// The whole discovery may take this long; one autoconfig request at most kAutoconfigTimeout.
inline constexpr std::chrono::seconds kDiscoveryDeadline{12};
inline constexpr std::chrono::seconds kAutoconfigTimeout{6};

Result<MailSettings> DiscoverSettings(const DiscoveryContext& ctx, std::string_view email);

// The three autoconfig addresses in order; the first document with an outgoing server wins.
std::optional<MailSettings> FromAutoconfig(const DiscoveryContext& ctx, std::string_view domain);

// "_submission._tcp" (STARTTLS) first, then "_submissions._tcp" (TLS from the first byte).
std::optional<MailSettings> FromSRV(const DiscoveryContext& ctx, std::string_view domain);

// The "/api/discover" handler. Takes the decoded request {"email": string} and answers
// {"found": true, "settings": ...} or {"found": false, "reason": ...}; only a request member of
// the wrong type is an error.
Result<json::value> HandleDiscover(const json::object& request,
                                   const DiscoverySources& sources = {});

}  // namespace corvane::app
