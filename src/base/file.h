// Files of the data folder: whole-file reads and the one atomic write.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane {

// Writes `content` to path + ".tmp" (created or truncated, mode 0600), then renames it over
// `path`. On failure the previous file stays and no ".tmp" is left behind. Writers in other
// processes take turns on the temporary file (an flock on it), so each rename puts one whole
// content in place.
Status WriteFileAtomic(const std::string& path, std::string_view content);

// Removes a temporary file that WriteFileAtomic left behind (a write cut short by a kill),
// unless a writer still holds it: one in another process keeps its lock on it through the
// rename, so a file whose lock cannot be had at once is being written and stays. True when
// `path` was removed.
bool RemoveAbandonedTemporary(const std::string& path);

// Reads a whole file. `max_bytes` bounds what is read; a larger file is an error.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);

// Creates `path` and missing parents with `mode` (the last component gets exactly `mode`).
Status MakeDirs(const std::string& path, unsigned mode);

}  // namespace corvane
