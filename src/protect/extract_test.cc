#include "protect/extract.h"

#include <gtest/gtest.h>

namespace corvane::protect {
namespace {

TEST(ExtractEncrypted, Table) {
  const std::string b = "-----BEGIN CORVANE MESSAGE-----", e = "-----END CORVANE MESSAGE-----";
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"plain text", std::nullopt},
      {b + "\nkelenc:v1:AAAA\n", std::nullopt},              // no END
      {e + "\n" + b + "\nkelenc:v1:AAAA\n", std::nullopt},   // END only before BEGIN
      {e + "\n" + b + "\n x \n" + e, "x"},                   // the END after BEGIN counts
      {"Hi\n" + b + "\r\n kelenc:v1:AAAA \t\r\n" + e + "\n\nThis message is protected", "kelenc:v1:AAAA"},
      {b + "\nfirst\n" + e + "\n" + b + "\nsecond\n" + e, "first"},
      {b + "\n\n" + e, ""},  // found, empty inside
      {b + e, ""},
      {b.substr(1) + "x" + e, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractEncrypted(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::protect
