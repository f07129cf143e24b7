#include "app/server/page_policy.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

// Hashes written out with: printf '%s' 'alert(1)' | openssl dgst -sha256 -binary | base64
constexpr char kAlert[] = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";
constexpr char kMargin[] = "'sha256-IAdwN3biDCQ3brrgp1m8kBEsPQYyqfREKOEfeoREopc='";  // body{margin:0}
constexpr char kEmpty[] = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

std::string policy(const std::string& scripts, const std::string& styles) {
  return "default-src 'none'; script-src 'self'" + scripts + "; style-src 'self'" + styles +
         "; font-src 'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; "
         "form-action 'self'; frame-ancestors 'none'";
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
  for (const auto& c : cases) EXPECT_EQ(PagePolicy(c.html), policy(c.scripts, c.styles)) << c.html;
}

}  // namespace
}  // namespace corvane::app
