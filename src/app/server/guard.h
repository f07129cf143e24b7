// The guard in front of the API: only this run's page, on a loopback host, may reach a route.
#pragma once

#include <string_view>

#include "app/server/call.h"

namespace corvane::app {

inline constexpr char kGuardRefusal[] = "only this application's own page may use this";
inline constexpr char kCrossOrigin[] = "cross-origin requests are not accepted";

// A Host header value that names this computer: "127.0.0.1" or "localhost", with or without a
// port of digits.
bool LocalHost(std::string_view host);

// An Origin of the page itself, or none: "http://127.0.0.1:" or "http://localhost:" and a port,
// any port, since the page may have been opened on another one.
bool OriginAllowed(std::string_view origin);

// Why a request to a guarded route is refused (kGuardRefusal without this run's token or from a
// foreign Host, kCrossOrigin from a foreign page), or null when it passes.
const char* GuardRefusal(const Call& call, bool token_ok);

// The plain-text 403 answer that carries such a refusal.
Answer Refusal(const char* text);

}  // namespace corvane::app
