#include "app/core/data_dir.h"

#include "app/platform/platform.h"
#include "base/file.h"

namespace corvane::app {

Result<std::string> DataDir() {
  auto cfg = platform::ConfigDir();
  if (!cfg) return cfg.error();
  std::string dir = *cfg + "/Corvane";
  if (auto st = MakeDirs(dir, 0700); !st) return st.error();
  return dir;
}

Result<std::string> DataPathAsIs(const std::string& name) {
  auto cfg = platform::ConfigDir();
  if (!cfg) return cfg.error();
  return *cfg + "/Corvane/" + name;
}

Result<std::string> DataPath(const std::string& name) {
  auto dir = DataDir();
  if (!dir) return dir.error();
  return *dir + "/" + name;
}

}  // namespace corvane::app
