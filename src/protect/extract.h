// The armoured block that carries an encrypted body inside a message text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::protect {

inline constexpr std::string_view kArmorBegin = "-----BEGIN CORVANE MESSAGE-----";
inline constexpr std::string_view kArmorEnd = "-----END CORVANE MESSAGE-----";

// The inside of the first armoured block, trimmed of white space (possibly empty); nullopt when
// the text has no BEGIN line or no END line after it.
std::optional<std::string> ExtractEncrypted(std::string_view text);

}  // namespace corvane::protect
