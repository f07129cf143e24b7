#include "protect/extract.h"

#include "base/text.h"

namespace corvane::protect {

std::optional<std::string> ExtractEncrypted(std::string_view text) {
  size_t begin = text.find(kArmorBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(begin + kArmorBegin.size());
  size_t end = rest.find(kArmorEnd);
  if (end == std::string_view::npos) return std::nullopt;
  return TrimSpace(rest.substr(0, end));
}

}  // namespace corvane::protect
