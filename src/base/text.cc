#include "base/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane {
namespace {

// Calls f(code point) for each code point. Each byte of an ill-formed sequence gives one U+FFFD
// (not one per maximal subpart), so texts that are hashed after this agree with other
// implementations.
template <typename F>
void EachCodePoint(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      i = start + 1;
      f(char32_t{0xFFFD});
    } else {
      f(static_cast<char32_t>(c));
    }
  }
}

}  // namespace

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  int32_t i = 0;
  while (i < n) {
    // Runs of ASCII, which is always valid, are passed over many bytes at a time; decoding
    // starts at the first byte with its top bit set.
    while (n - i >= 32) {
      uint64_t w[4];
      std::memcpy(w, p + i, sizeof w);
      if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
      i += 32;
    }
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      if ((w & kHigh) != 0) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i == n) break;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string RepairUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  EachCodePoint(s, [&](char32_t c) { AppendUTF8(out, c); });
  return out;
}

std::u32string ToUTF32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  EachCodePoint(s, [&](char32_t c) { out.push_back(c); });
  return out;
}

std::string FromUTF32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendUTF8(out, c);
  return out;
}

bool IsUnicodeSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string TrimSpace(std::string_view s) {
  // From each end inwards, so that a long text costs only its spaces at the ends. ICU steps
  // backwards over ill-formed bytes as it steps forwards, so both ends see the same code points.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  auto is_space = [](UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); };
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (!is_space(c)) break;
    begin = next;
  }
  if (begin == n) return std::string();
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (!is_space(c)) break;
    end = prev;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string ToLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  EachCodePoint(s, [&](char32_t c) { AppendUTF8(out, static_cast<char32_t>(u_tolower(c))); });
  return out;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  EachCodePoint(s, [&](char32_t c) {
    AppendUTF8(out, static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  });
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

bool FoldsTo(std::string_view s, std::u32string_view folded) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  size_t j = 0;
  while (i < n) {
    if (j == folded.size()) return false;
    char32_t c;
    if (p[i] < 0x80) {
      c = p[i++];
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else {
      // As EachCodePoint: one U+FFFD per byte of an ill-formed sequence.
      int32_t start = i;
      UChar32 u;
      U8_NEXT(p, i, n, u);
      if (u < 0) {
        i = start + 1;
        c = 0xFFFD;
      } else {
        c = static_cast<char32_t>(u_foldCase(u, U_FOLD_CASE_DEFAULT));
      }
    }
    if (c != folded[j++]) return false;
  }
  return j == folded.size();
}

std::string NFC(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return RepairUTF8(s);
  std::string repaired = RepairUTF8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(repaired);
  if (nfc->isNormalized(u, status) && U_SUCCESS(status)) return repaired;
  status = U_ZERO_ERROR;
  icu::UnicodeString normalized = nfc->normalize(u, status);
  if (U_FAILURE(status)) return repaired;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ASCIIEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ASCIIStartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ASCIIEqualFold(s.substr(0, prefix.size()), prefix);
}

#if defined(__x86_64__)
namespace {
// Thirty-two places at a time, as below; where the processor has AVX2. Returns where the scan
// stopped (fewer than 32 places left) or the match.
__attribute__((target("avx2"))) const char* FindAVX2(const char* p, const char* last,
                                                     std::string_view needle, bool& found) {
  const size_t n = needle.size();
  const __m256i first = _mm256_set1_epi8(needle.front()), final = _mm256_set1_epi8(needle.back());
  while (last - p >= 31) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 1));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, final))));
    while (mask != 0) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(p + i + 1, needle.data() + 1, n - 2) == 0) {
        found = true;
        return p + i;
      }
      mask &= mask - 1;
    }
    p += 32;
  }
  return p;
}
const bool kHaveAVX2 = __builtin_cpu_supports("avx2");
}  // namespace
#endif

size_t FindBytes(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const size_t n = needle.size();
  if (n <= 1 || text.size() - from < n) return text.find(needle, from);
  const char* const base = text.data();
  const char* p = base + from;
  const char* const last = base + text.size() - n;  // the last place a match can start
#if defined(__x86_64__)
  if (kHaveAVX2) {
    bool found = false;
    p = FindAVX2(p, last, needle, found);
    if (found) return static_cast<size_t>(p - base);
  }
#endif
#if defined(__SSE2__)
  // Sixteen places at a time: a place is a candidate when the needle's first and last bytes
  // match there; only candidates are compared in full.
  const __m128i first = _mm_set1_epi8(needle.front()), final = _mm_set1_epi8(needle.back());
  while (last - p >= 15) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
    while (mask != 0) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(p + i + 1, needle.data() + 1, n - 2) == 0)
        return static_cast<size_t>(p + i - base);
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  const size_t at = text.find(needle, static_cast<size_t>(p - base));
  return at;
}

namespace {
bool IsPrintable(UChar32 c) { return c == ' ' || (u_isprint(c) && !u_isUWhiteSpace(c)); }
}  // namespace

std::string QuoteText(std::string_view s, QuoteOptions options) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  char buf[16];
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", p[start]);
      out += buf;
      i = start + 1;
      continue;
    }
    const char* name = nullptr;
    switch (c) {
      case '"': name = "\\\""; break;
      case '\\': name = "\\\\"; break;
      case '\n': name = "\\n"; break;
      case '\r': name = "\\r"; break;
      case '\t': name = "\\t"; break;
      case '\a': name = options.name_controls ? "\\a" : nullptr; break;
      case '\b': name = options.name_controls ? "\\b" : nullptr; break;
      case '\f': name = options.name_controls ? "\\f" : nullptr; break;
      case '\v': name = options.name_controls ? "\\v" : nullptr; break;
      default: break;
    }
    if (name != nullptr) {
      out += name;
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (IsPrintable(c) || (options.keep_utf8 && c >= 0x80)) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane
