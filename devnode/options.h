// Command-line options of corvane-devnode.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::devnode {

struct Options {
  uint16_t port = 8732;
  bool plain = false;        // plain HTTP instead of HTTPS
  std::string data_dir;      // empty: the per-user default (DefaultDataDir)
  bool memory = false;       // nothing written to disk
  std::chrono::milliseconds epoch_period{std::chrono::seconds(5)};  // how often an epoch is closed
  std::string smtp;          // host:port of a plain SMTP server for codes; empty: none
  std::string mail_from = "devnode@localhost";
  std::string orgs_file;  // organisation records to serve; empty: none
  std::string keys_dir;   // the development seeds; empty: the source tree's
  std::vector<std::string> gateway_domains = {"example.org", "example.com", "example.net",
                                              "localhost"};
  std::string desktop_version;  // "desktop" of /version.json; empty: this build's version
  size_t max_body = 32u << 20;
  int threads = 4;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Parses argv[1..]. "--name value" and "--name=value" are both accepted.
Result<Options> ParseOptions(int argc, const char* const* argv);

std::string HelpText();

// $XDG_DATA_HOME/corvane-devnode, else ~/.local/share/corvane-devnode.
Result<std::string> DefaultDataDir();

}  // namespace corvane::devnode
