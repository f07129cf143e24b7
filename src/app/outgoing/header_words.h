// Header texts as written: the raw Subject lines of a message, and RFC 2047 encoded words decoded
// loosely.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace corvane::app {

// The text with RFC 2047 encoded words decoded loosely: adjacent words joined, stray characters
// tolerated, the charset ignored (the decoded bytes are taken as they are), NUL bytes removed.
std::string LooseDecode(std::string_view text);

// The raw values of all Subject header fields, in order, unfolded and trimmed, not decoded.
std::vector<std::string> RawSubjects(std::string_view message);
inline std::vector<std::string> RawSubjects(ByteView message) {
  return RawSubjects(AsString(message));
}

}  // namespace corvane::app
