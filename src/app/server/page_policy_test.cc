#include "app/server/page_policy.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/server/static_files.h"

namespace corvane::app {
namespace {

// Hashes written out with: printf '%s' 'alert(1)' | openssl dgst -sha256 -binary | base64
constexpr char kAlert[] = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";
constexpr char kMargin[] = "'sha256-IAdwN3biDCQ3brrgp1m8kBEsPQYyqfREKOEfeoREopc='";  // body{margin:0}
constexpr char kEmpty[] = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

std::string Policy(const std::string& scripts, const std::string& styles) {
  return "default-src 'none'; script-src 'self'" + scripts + "; style-src 'self'" + styles +
         "; font-src 'self'; img-src 'self'; connect-src 'self'; object-src 'none'; "
         "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

TEST(PagePolicy, HashesExactlyTheInlineBlocks) {
  const std::string a = std::string(" ") + kAlert, m = std::string(" ") + kMargin,
                    e = std::string(" ") + kEmpty;
  struct Case {
    const char* html;
    std::string scripts, styles;
  } cases[] = {
      {"<p>no script</p>", "", ""},
      {"<script>alert(1)</script><style>body{margin:0}</style>", a, m},
      {"<SCRIPT type=\"module\">alert(1)</Script>", a, ""},
      {"<script src=\"app.js\"></script><script>alert(1)</script>", a, ""},
      {"<script data-src=\"x\">alert(1)</script>", a, ""},  // not a src attribute
      {"<script></script><style>body{margin:0}</style><style></style>", e, m + e},
      {"<scripts>alert(1)</scripts>", "", ""},
      {"<script>alert(1)", "", ""},
      {"<style>\r\n</style><style>\r</style>", "", " 'sha256-AbpHGcgLb+kRsJGnwFEktk7uzpZOCcBY74+YBdrKVGs='" + std::string(" 'sha256-AbpHGcgLb+kRsJGnwFEktk7uzpZOCcBY74+YBdrKVGs='")},  // never closed: nothing runs it as written
  };
  for (const auto& c : cases) EXPECT_EQ(PagePolicy(c.html), Policy(c.scripts, c.styles)) << c.html;
}

// The page built into the program runs under the strict policy: no hash of an inline block, and
// nothing inline that the policy would refuse (style attributes, event-handler attributes,
// javascript: addresses), since that would only show as a refusal in the browser.
TEST(PagePolicy, TheBuiltInPageHasNoInlineCode) {
  const StaticFile* page = FindStaticFile("index.html");
  ASSERT_NE(page, nullptr);
  const std::string html(page->data, page->size);
  EXPECT_EQ(PagePolicy(html), Policy("", ""));
  const std::regex inline_code(R"re(<[^>]*\s(style|on[a-z]+)\s*=|javascript:|<script(?![^>]*\ssrc=)[^>]*>)re",
                               std::regex::icase);
  std::smatch m;
  EXPECT_FALSE(std::regex_search(html, m, inline_code)) << m.str();
  // What the page loads is built in beside it.
  const std::regex loaded(R"re((?:src|href)="([^"#:]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), loaded); it != std::sregex_iterator();
       ++it)
    EXPECT_NE(FindStaticFile((*it)[1].str()), nullptr) << (*it)[1].str();
}

}  // namespace
}  // namespace corvane::app
