// The regular expressions of the program, compiled once (RE2 syntax) and shared read-only.
#pragma once

#include <re2/re2.h>

namespace corvane::app {

// A subject that asks for a secure link:
// "(?i)^\s*\[(secure|beveiligd|vertrouwelijk|confidential)\]\s*"
const re2::RE2& SecureSubjectPattern();
// An RFC 2047 encoded word: "=\?([^?\s]+)\?([bBqQ])\?([^?\s]*)\?="
const re2::RE2& EncodedWordPattern();
// White space between two encoded words: "\?=\s+=\?"
const re2::RE2& EncodedWordGapPattern();
// A version number of one to four groups of one to four digits: "^\d{1,4}(\.\d{1,4}){0,3}$"
const re2::RE2& VersionPattern();

}  // namespace corvane::app
