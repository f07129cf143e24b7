// The page files built into the program.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::app {

struct StaticFile {
  const char* name;  // path below the page folder, such as "fonts/OFL.txt"
  const char* content_type;
  const char* data;
  size_t size;
};

const StaticFile* FindStaticFile(std::string_view name);

}  // namespace corvane::app
