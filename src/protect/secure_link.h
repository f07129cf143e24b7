// A secure message's link, and the host it is shown under.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace corvane::protect {

// base without trailing "/", "/m/", the id lower-cased, "#", the link key URL-safe, unpadded.
std::string SecureLink(std::string_view base, std::string_view id, ByteView link_key);
// The host of `address` when it parses as a URL with one, else the configured viewer's host.
std::string LinkHost(std::string_view address);

}  // namespace corvane::protect
