#include "protect/email.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::protect {
namespace {

TEST(NormalizeEmail, TrimsThenLowerCases) {
  EXPECT_EQ(NormalizeEmail("  Ann.Lee@Example.ORG\t\n"), "ann.lee@example.org");
  // Unicode white space and the Unicode lower-case mapping, not only ASCII.
  EXPECT_EQ(NormalizeEmail("\u00a0\u2003\u00c9L@X.COM\u3000"), "\u00e9l@x.com");
  EXPECT_EQ(NormalizeEmail(""), "");
}

TEST(ValidEmail, Table) {
  const std::string at254 = "a@" + std::string(248, 'b') + ".com";
  ASSERT_EQ(at254.size(), 254u);
  const std::string at255 = "aa@" + std::string(248, 'b') + ".com";
  struct Case {
    std::string email;
    bool valid;
  } cases[] = {
      {"ann@example.org", true},
      {"ann+news_1@mail.example.org", true},
      {"  Ann@Example.ORG  ", true},  // checked on the canonical form
      {"a-b.c@x-y.z", true},
      {at254, true},
      {at255, false},
      {"", false},
      {"   ", false},
      {"ann@example", false},            // domain without a dot
      {"ann@.example.org", false},       // domain begins with a dot
      {"ann@example.org.", false},       // ends with a dot
      {"ann@example..org", false},       // two dots in a row
      {"@example.org", false},           // begins with the at-sign
      {"ann@", false},                   // ends with it
      {"ann@b@example.org", false},      // two at-signs
      {"annexample.org", false},         // none
      {"ann lee@example.org", false},    // space inside
      {"\"ann\"@example.org", false},    // quote
      {"j\u00f6rg@example.org", false},  // non-ASCII letter
      {"ann@exa\u0301mple.org", false},
      {"ann@example.org\x01", false},
      {".ann@example.org", true},  // only the domain's dots are constrained
  };
  for (const Case& c : cases) EXPECT_EQ(ValidEmail(c.email), c.valid) << "\"" << c.email << "\"";
}

TEST(DomainOf, TakesTheCanonicalPartAfterTheLastAt) {
  EXPECT_EQ(DomainOf(" Ann@Example.ORG "), "example.org");
  EXPECT_EQ(DomainOf("a@b@c.org"), "c.org");
  EXPECT_EQ(DomainOf("no-at-sign"), "");
  EXPECT_EQ(DomainOf("ann@"), "");
}

}  // namespace
}  // namespace corvane::protect
