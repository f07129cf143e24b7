// The secure viewer's files built into the node (devnode/viewer/ and the agent's fonts under
// "fonts/").
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::devnode {

struct StaticFile {
  const char* name;  // path below the viewer folder, such as "viewer.js" or "fonts/OFL.txt"
  const char* content_type;
  const char* data;
  size_t size;
};

const StaticFile* FindViewerFile(std::string_view name);

}  // namespace corvane::devnode
