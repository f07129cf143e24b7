// Command-line options: single-dash names, "-name=value" or "-name value", booleans by naming.
#pragma once

#include <string>
#include <vector>

namespace corvane {

inline constexpr char kVersion[] = "0.3.15";

struct Options {
  std::string api;
  int port = 8731;
  bool no_browser = false;
  bool version = false;
  bool insecure_node = false;
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kBad } kind = kRun;
  Options options;
  std::string message;  // for kBad: what was wrong (printed before the option list)
};

// Parses the arguments after the program name; parsing stops at the first non-option.
ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& default_api);
// The option list with help texts, as printed for -h and for a bad option.
std::string Usage(const std::string& default_api);

}  // namespace corvane
