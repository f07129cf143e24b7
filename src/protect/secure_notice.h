// The notice a secure link's recipients receive in place of the message: who sent it, the link,
// how it opens and until when, in English and then in Dutch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::protect {

// `expires_nano` is the message's expiry; its calendar date in UTC is shown. `pass` adds the
// lines about the separately given password.
std::string SecureNotice(std::string_view display, std::string_view address,
                         std::string_view link, int64_t expires_nano, bool pass);

}  // namespace corvane::protect
