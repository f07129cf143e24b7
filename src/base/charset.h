// Text in any charset that ICU knows, as UTF-8. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// `data` in the charset `name` (as MIME labels it: trimmed, any case) converted to UTF-8; what
// the charset cannot map becomes U+FFFD. GB2312 and GBK are read as GB18030, which the programs
// that label mail so write. Nullopt for a name ICU does not know.
std::optional<std::string> CharsetToUTF8(std::string_view name, std::string_view data);

}  // namespace corvane
