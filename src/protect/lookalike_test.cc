#include "protect/lookalike.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::protect {
namespace {

TEST(Skeleton, MapsLookalikeCharacters) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com"},
      {"examp1e.com", "example.com"},
      {"EXAMPLE.COM", "example.com"},
      {"exarnple.com", "example.com"},
      {"minimal.com", "mlnlmal.com"},
      {"m1nima|.c0m", "mlnlmal.com"},
      {"z2-s5.b8!", "zz-ss.bbl"},
      {"rnrn", "mm"},
      {"rrn", "rm"},
      {"r n", "m"},  // the space goes first, so the pair forms
      {"a_b+c~d@e", "abcde"},
      // Letters and digits of other scripts stay; symbols are dropped.
      {"пример.рф", "пример.рф"},
      {"ex\u00c4mple\u2122.com", "ex\u00e4mple.com"},
      {"\u0661\u0662.com", "\u0661\u0662.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Skeleton(c.in), c.want) << c.in;
}

TEST(DamerauWithin1, OneEditOnly) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", false},  // no edit at all
      {"example.com", "examples.com", true},  // insertion in the middle
      {"example.com", "example.co", true},    // deletion at the end
      {"example.com", "xexample.com", true},  // insertion at the start
      {"example.com", "exmaple.com", true},   // neighbours swapped
      {"example.com", "exbmple.com", true},   // one replacement
      {"example.com", "exmpale.com", false},  // two swaps apart
      {"example.com", "examp1e.org", false},  // four differences
      {"example.com", "exampl.comm", false},  // same length, shifted
      {"abc", "acb", true},
      {"abc", "cba", false},  // two differences, not neighbours
      {"ab", "ba", true},
      {"abcd", "abdd", true},
      {"abcd", "xbcy", false},
      {"abc", "abxyz", false},  // lengths two apart
      {"abc", "axbyc", false},
      {"abc", "xabcx", false},
      {"", "a", true},
      {"", "", false},
      // Byte-level: a two-byte letter for a one-byte one is more than one edit, but two
      // letters sharing their first byte differ in one byte.
      {"ex\u00e4mple.com", "example.com", false},
      {"ex\u00e4mple.com", "ex\u00e5mple.com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DamerauWithin1(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(DamerauWithin1(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(LooksLikeSpoofOf, AgainstKnownDomains) {
  struct Case {
    std::string sender;
    std::vector<std::string> known;
    bool hit;
    std::string like;
  };
  const std::vector<std::string> example = {"example.com"};
  const std::vector<Case> cases = {
      {"ann@examp1e.com", example, true, "example.com"},
      {"ann@examples.com", example, true, "example.com"},
      {"ann@exmaple.com", example, true, "example.com"},
      {"ann@example.co", example, true, "example.com"},
      {"ann@exarnple.com", example, true, "example.com"},
      {"ann@example.com", example, false, ""},
      {"  Ann@EXAMPLE.com ", example, false, ""},  // the same domain once normalised
      {"ann@examp1e.org", example, false, ""},
      {"ann@mlnimal.com", {"minimal.com"}, true, "minimal.com"},
      {"ann@m1nimal.com", {"minimal.com"}, true, "minimal.com"},
      {"ann@minima1.com", {"minimal.com"}, true, "minimal.com"},
      {"ann@unrelated.net", example, false, ""},
      {"ann@examp1e.com", {}, false, ""},
      {"examp1e.com", example, false, ""},  // no "@"
      // The last "@" decides the domain.
      {"\"a@example.com\"@examp1e.com", example, true, "example.com"},
      // Known entries are trimmed and lower-cased; empty ones are skipped.
      {"ann@examp1e.com", {"", " Example.COM "}, true, "example.com"},
      // The first match in list order wins.
      {"ann@examp1e.com", {"other.org", "exampie.com", "example.com"}, true, "exampie.com"},
      // Its own domain is skipped even when listed before a real match.
      {"ann@examp1e.com", {"examp1e.com", "example.com"}, true, "example.com"},
      // Only the byte comparison counts for letters outside ASCII.
      {"ann@ex\u00e5mple.com", {"ex\u00e4mple.com"}, true, "ex\u00e4mple.com"},
      {"ann@ex\u00e4mple.com", example, false, ""},
  };
  for (const auto& c : cases) {
    const SpoofMatch got = LooksLikeSpoofOf(c.sender, c.known);
    EXPECT_EQ(got.hit, c.hit) << c.sender;
    EXPECT_EQ(got.like, c.like) << c.sender;
  }
}

}  // namespace
}  // namespace corvane::protect
