#include "devnode/options.h"

#include <gtest/gtest.h>

namespace corvane::devnode {
namespace {

Result<Options> Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "corvane-devnode");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(OptionsTest, ValuesInBothSpellings) {
  auto o = Parse({"--port", "9000", "--plain", "--data=/tmp/x", "--epoch-seconds", "0.5", "--smtp",
                  "127.0.0.1:2525", "--gateway-domains", " a.org, b.org ,,"});
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->port, 9000);
  EXPECT_TRUE(o->plain);
  EXPECT_EQ(o->data_dir, "/tmp/x");
  EXPECT_EQ(o->epoch_period, std::chrono::milliseconds(500));
  EXPECT_EQ(o->smtp, "127.0.0.1:2525");
  EXPECT_EQ(o->gateway_domains, (std::vector<std::string>{"a.org", "b.org"}));
  auto d = Parse({});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->port, 8732);
  EXPECT_FALSE(d->plain);
}

TEST(OptionsTest, MistakesAreNamed) {
  struct Case {
    std::vector<const char*> args;
    std::string mentions;
  };
  const std::vector<Case> cases = {
      {{"--port", "65536"}, "--port"},
      {{"--port", "80a"}, "--port"},
      {{"--port"}, "needs a value"},
      {{"--epoch-seconds", "0"}, "--epoch-seconds"},
      {{"--smtp", "localhost"}, "HOST:PORT"},
      {{"--plain=yes"}, "takes no value"},
      {{"--memory", "--data", "/tmp/x"}, "exclude each other"},
      {{"--colour"}, "unknown option"},
      {{"stray"}, "unexpected argument"},
  };
  for (const auto& c : cases) {
    auto o = Parse(c.args);
    ASSERT_FALSE(o.ok()) << c.mentions;
    EXPECT_NE(o.error().text().find(c.mentions), std::string::npos) << o.error().text();
  }
}

}  // namespace
}  // namespace corvane::devnode
