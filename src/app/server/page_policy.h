// The security headers of the page: a Content-Security-Policy that allows exactly what the page
// itself carries, worked out from the page's own bytes. The page built into the program carries
// its script and styles as files (ES modules and style sheets), so its policy allows files of
// its own origin and no inline code at all.
#pragma once

#include <string>
#include <string_view>

namespace corvane::app {

// The policy for `html`: its inline <script> and <style> blocks by their SHA-256 hashes, files
// of its own origin for script, style, font, image and fetch, no plug-ins, nothing else, and no
// framing.
// A <script> with a "src" attribute is loaded from the origin and adds no hash.
std::string PagePolicy(std::string_view html);

}  // namespace corvane::app
