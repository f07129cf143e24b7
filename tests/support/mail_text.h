// Mail text as tests write it: lines ended by LF in the source, CR LF on the wire.
// Header-only and free of test frameworks, so benchmarks can use it too.
#pragma once

#include <string>
#include <string_view>

namespace corvane::test {

// `text` with every LF preceded by a CR (a CR already there is not doubled).
inline std::string CRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace corvane::test
