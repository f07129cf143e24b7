// The data folder: "Corvane" in the user's configuration folder, owner-only.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::app {

// The folder path, created (with missing parents) with permissions 0700 on every call.
Result<std::string> DataDir();
// DataDir() joined with `name`.
Result<std::string> DataPath(const std::string& name);
// The same path without making the folder (for a look at a file that may not be there).
Result<std::string> DataPathAsIs(const std::string& name);

}  // namespace corvane::app
