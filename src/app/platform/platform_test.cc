#include "app/platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::app::platform {
namespace {

struct EnvGuard {
  std::string name;
  std::string old;
  bool had;
  EnvGuard(const char* n, const char* v) : name(n) {
    const char* o = std::getenv(n);
    had = o != nullptr;
    if (o) old = o;
    if (v) setenv(n, v, 1); else unsetenv(n);
  }
  ~EnvGuard() { had ? setenv(name.c_str(), old.c_str(), 1) : unsetenv(name.c_str()); }
};

TEST(ConfigDir, FollowsPlatformRules) {
  EnvGuard home("HOME", "/home/u");
  {
    EnvGuard xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(*ConfigDir(OS::kLinux), "/home/u/.config");
    EXPECT_EQ(*ConfigDir(OS::kMacOS), "/home/u/Library/Application Support");
  }
  {
    EnvGuard xdg("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(*ConfigDir(OS::kLinux), "/x/cfg");
    EXPECT_EQ(*ConfigDir(OS::kMacOS), "/home/u/Library/Application Support");
  }
  {
    EnvGuard xdg("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(*ConfigDir(OS::kLinux), "/home/u/.config");
  }
}

TEST(SpawnDetached, ReportsOnlyStartFailures) {
  EXPECT_TRUE(SpawnDetached({"true"}).ok());
  EXPECT_TRUE(SpawnDetached({"false"}).ok());  // its exit status is not waited for
  auto st = SpawnDetached({"/nonexistent/corvane-no-such-program"});
  EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace corvane::app::platform
