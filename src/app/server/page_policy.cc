#include "app/server/page_policy.h"

#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace corvane::app {
namespace {

// The contents of every inline `tag` element, in order. Tag names are matched without regard to
// case, as HTML does; an element with a "src" attribute has no inline content to hash.
std::vector<std::string_view> InlineBlocks(std::string_view html, std::string_view tag) {
  std::vector<std::string_view> out;
  std::string lower = ASCIILower(html);
  std::string open = "<" + std::string(tag);
  std::string close = "</" + std::string(tag);
  size_t pos = 0;
  for (;;) {
    size_t start = lower.find(open, pos);
    if (start == std::string::npos) break;
    size_t after = start + open.size();
    // "<scripts>" or "<style-x>" is another element.
    if (after < lower.size() && lower[after] != '>' && lower[after] != ' ' &&
        lower[after] != '\t' && lower[after] != '\n' && lower[after] != '\r' &&
        lower[after] != '/') {
      pos = after;
      continue;
    }
    size_t gt = lower.find('>', after);
    if (gt == std::string::npos) break;
    std::string_view attrs = std::string_view(lower).substr(after, gt - after);
    size_t end = lower.find(close, gt + 1);
    if (end == std::string::npos) break;
    bool external = false;
    for (size_t s = attrs.find("src"); s != std::string_view::npos; s = attrs.find("src", s + 1)) {
      bool word_start = s == 0 || attrs[s - 1] == ' ' || attrs[s - 1] == '\t' ||
                        attrs[s - 1] == '\n' || attrs[s - 1] == '\r';
      size_t e = s + 3;
      while (e < attrs.size() && (attrs[e] == ' ' || attrs[e] == '\t')) ++e;
      if (word_start && (e >= attrs.size() || attrs[e] == '=')) external = true;
    }
    if (!external) out.push_back(html.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

// A browser hashes the text after it has turned CR LF and lone CR into LF.
std::string Newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out.push_back(s[i]);
    } else {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
  }
  return out;
}

std::string Hashes(std::string_view html, std::string_view tag) {
  std::string out;
  for (std::string_view block : InlineBlocks(html, tag))
    out += " 'sha256-" + Base64Encode(crypto::SHA256(AsBytes(Newlines(block)))) + "'";
  return out;
}

}  // namespace

std::string PagePolicy(std::string_view html) {
  return "default-src 'none'; script-src 'self'" + Hashes(html, "script") + "; style-src 'self'" +
         Hashes(html, "style") +
         "; font-src 'self'; img-src 'self'; connect-src 'self'; object-src 'none'; "
         "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

}  // namespace corvane::app
