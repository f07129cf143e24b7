#include "app/platform/platform.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::app::platform {
namespace {

using test::EnvGuard;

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

// The entry blocks SIGINT and SIGTERM and ignores SIGPIPE; a started program must not inherit
// that (a browser that cannot be stopped by SIGTERM), nor write into the entry's terminal.
TEST(SpawnDetached, ChildStartsWithCleanSignalsAndQuietStreams) {
  std::string dir = corvane::test::MakeTempDir("corvane-spawn");
  std::string out = dir + "/status";
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  // Our own standard streams go to a file while the child starts.
  std::string ours = dir + "/ours";
  int capture = open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int saved_out = dup(1), saved_err = dup(2);
  dup2(capture, 1);
  dup2(capture, 2);
  // cp copies its own status (a shell would reset the mask itself).
  auto st = SpawnDetached({"cp", "/proc/self/status", out});
  auto noisy = SpawnDetached({"sh", "-c", "echo noise; echo noise >&2; touch " + dir + "/done"});
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(capture);
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_TRUE(noisy.ok()) << noisy.error().text();
  std::string text;
  for (int i = 0; i < 250; ++i) {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (text.find("nonvoluntary_ctxt_switches") != std::string::npos &&
        std::filesystem::exists(dir + "/done"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Masks are hexadecimal with signal n at bit n - 1.
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  auto ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << text;
  unsigned long long mask = std::stoull(text.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << text;
  std::ifstream in(ours);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str().find("noise"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::app::platform
