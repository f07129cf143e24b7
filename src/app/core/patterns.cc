#include "app/core/patterns.h"

namespace corvane::app {

// Each is compiled on first use (App::New touches all of them at start) and never destroyed.
const re2::RE2& SecureSubjectPattern() {
  static const re2::RE2* re =
      new re2::RE2(R"((?i)^\s*\[(secure|beveiligd|vertrouwelijk|confidential)\]\s*)");
  return *re;
}

const re2::RE2& EncodedWordPattern() {
  static const re2::RE2* re = new re2::RE2(R"(=\?([^?\s]+)\?([bBqQ])\?([^?\s]*)\?=)");
  return *re;
}

const re2::RE2& EncodedWordGapPattern() {
  static const re2::RE2* re = new re2::RE2(R"(\?=\s+=\?)");
  return *re;
}

const re2::RE2& VersionPattern() {
  static const re2::RE2* re = new re2::RE2(R"(^\d{1,4}(\.\d{1,4}){0,3}$)");
  return *re;
}

}  // namespace corvane::app
