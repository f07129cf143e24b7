#include "protect/email.h"

#include "base/text.h"

namespace corvane::protect {
namespace {

bool AllowedChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
         c == '+' || c == '@';
}

}  // namespace

std::string NormalizeEmail(std::string_view email) { return ToLowerSimple(TrimSpace(email)); }

bool ValidEmail(std::string_view email) {
  const std::string canon = NormalizeEmail(email);
  if (canon.empty() || canon.size() > kMaxEmailBytes) return false;
  const size_t at = canon.rfind('@');
  if (at == std::string::npos || at == 0 || at == canon.size() - 1) return false;
  const std::string_view local = std::string_view(canon).substr(0, at);
  const std::string_view domain = std::string_view(canon).substr(at + 1);
  if (local.find('@') != std::string_view::npos) return false;
  if (domain.find('.') == std::string_view::npos) return false;
  if (domain.front() == '.' || domain.back() == '.') return false;
  if (domain.find("..") != std::string_view::npos) return false;
  for (char c : canon)
    if (!AllowedChar(c)) return false;
  return true;
}

std::string DomainOf(std::string_view email) {
  const std::string canon = NormalizeEmail(email);
  const size_t at = canon.rfind('@');
  if (at == std::string::npos) return std::string();
  return canon.substr(at + 1);
}

}  // namespace corvane::protect
