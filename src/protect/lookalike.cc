#include "protect/lookalike.h"

#include <unicode/uchar.h>

#include <utility>

#include "base/text.h"

namespace corvane::protect {
namespace {

std::string Normalize(std::string_view s) { return ToLowerSimple(TrimSpace(s)); }

}  // namespace

std::string Skeleton(std::string_view s) {
  std::string mapped;
  mapped.reserve(s.size());
  for (char32_t c : ToUTF32(ToLowerSimple(s))) {
    switch (c) {
      case U'!':
      case U'1':
      case U'i':
      case U'l':
      case U'|':
        mapped.push_back('l');
        break;
      case U'0':
      case U'o':
        mapped.push_back('o');
        break;
      case U'2':
      case U'z':
        mapped.push_back('z');
        break;
      case U'5':
      case U's':
        mapped.push_back('s');
        break;
      case U'8':
      case U'b':
        mapped.push_back('b');
        break;
      case U'.':
      case U'-':
        mapped.push_back(static_cast<char>(c));
        break;
      default:
        // Letters of any script and decimal digits of any script stay; symbols, spaces and
        // punctuation do not change how a domain reads, so they are dropped.
        if (u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c)))
          AppendUTF8(mapped, c);
    }
  }
  std::string out;
  out.reserve(mapped.size());
  for (size_t i = 0; i < mapped.size(); ++i) {
    if (mapped[i] == 'r' && i + 1 < mapped.size() && mapped[i + 1] == 'n') {
      out.push_back('m');
      ++i;
    } else {
      out.push_back(mapped[i]);
    }
  }
  return out;
}

bool DamerauWithin1(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  const size_t diff = b.size() - a.size();
  if (diff > 1) return false;
  if (diff == 1) {
    // `a` is the shorter: at most one byte of `b` may be skipped.
    size_t i = 0, j = 0;
    bool skipped = false;
    while (i < a.size() && j < b.size()) {
      if (a[i] == b[j]) {
        ++i;
        ++j;
      } else {
        if (skipped) return false;
        skipped = true;
        ++j;
      }
    }
    return true;
  }
  size_t pos[2];
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (n == 2) return false;
    pos[n++] = i;
  }
  if (n == 1) return true;
  return n == 2 && pos[1] == pos[0] + 1 && a[pos[0]] == b[pos[1]] && a[pos[1]] == b[pos[0]];
}

SpoofMatch LooksLikeSpoofOf(std::string_view address, std::span<const std::string> known) {
  const std::string addr = Normalize(address);
  const size_t at = addr.rfind('@');
  if (at == std::string::npos) return {};
  const std::string d = addr.substr(at + 1);
  const std::string sk = Skeleton(d);
  for (const std::string& entry : known) {
    std::string k = Normalize(entry);
    if (k.empty() || k == d) continue;
    if (Skeleton(k) == sk || DamerauWithin1(d, k)) return {true, std::move(k)};
  }
  return {};
}

}  // namespace corvane::protect
