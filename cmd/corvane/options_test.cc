#include "options.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Options, ParsesTheFiveOptions) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string api;
    bool no_browser, version, insecure;
  } cases[] = {
      {{}, 8731, "D", false, false, false},
      {{"-port", "9000", "-no-browser"}, 9000, "D", true, false, false},
      {{"-port=1", "--api=https://n"}, 1, "https://n", false, false, false},
      {{"-api", "x", "-insecure-node", "-version"}, 8731, "x", false, true, true},
      {{"-no-browser=false", "-version=true"}, 8731, "D", false, true, false},
      // Parsing stops at the first argument that is not an option.
      {{"-no-browser", "extra", "-port", "bad"}, 8731, "D", true, false, false},
      {{"--", "-port", "bad"}, 8731, "D", false, false, false},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions(c.args, "D");
    ASSERT_EQ(r.kind, ParseOutcome::kRun) << r.message;
    EXPECT_EQ(r.options.port, c.port);
    EXPECT_EQ(r.options.api, c.api);
    EXPECT_EQ(r.options.no_browser, c.no_browser);
    EXPECT_EQ(r.options.version, c.version);
    EXPECT_EQ(r.options.insecure_node, c.insecure);
  }
}

TEST(Options, HelpAndBadOptions) {
  EXPECT_EQ(ParseOptions({"-h"}, "D").kind, ParseOutcome::kHelp);
  EXPECT_EQ(ParseOptions({"-help"}, "D").kind, ParseOutcome::kHelp);
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"-nope"}, {"-port", "x"}, {"-port"}, {"-port="}, {"-version=maybe"}, {"---port=1"}})
    EXPECT_EQ(ParseOptions(bad, "D").kind, ParseOutcome::kBad) << bad[0];
  std::string u = Usage("https://d");
  for (const char* help : {"Kelvora node or gateway endpoint", "local port for the interface",
                           "do not open a browser window", "print the version and exit",
                           "accept a self-signed certificate from the node (test networks only)"})
    EXPECT_NE(u.find(help), std::string::npos) << help;
}

}  // namespace
}  // namespace corvane
