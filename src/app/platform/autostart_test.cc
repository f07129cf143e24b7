#include "app/platform/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/file.h"
#include "support/fake_call.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace corvane::app::platform {
namespace {

namespace fs = std::filesystem;

using test::EnvGuard;

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string ReadAll(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "<missing>";
}

TEST(LaunchAgentPlist, GoldenText) {
  auto plist =
      LaunchAgentPlist("com.corvane.agent", {"/Users/a&b/<Corvane>/\"it's\"\tx", "-no-browser"});
  ASSERT_TRUE(plist) << plist.error().text();
  EXPECT_EQ(*plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.corvane.agent</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Users/a&amp;b/&lt;Corvane&gt;/&quot;it&apos;s&quot;&#9;x</string>\n"
            "    <string>-no-browser</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LaunchAgentPlist, RefusesTextXMLCannotHold) {
  EXPECT_FALSE(LaunchAgentPlist("com.corvane.agent", {"/a\x01"
                                                      "b"}));
  EXPECT_FALSE(LaunchAgentPlist("com.corvane.agent", {"/a\xff"}));
  EXPECT_FALSE(LaunchAgentPlist("bad\x02label", {"/a"}));
  EXPECT_TRUE(LaunchAgentPlist("com.corvane.agent", {"/Users/\xc3\xa9l\xc3\xa8ve/Corvane"}));
}

TEST(DesktopExecArg, QuotesAndEscapes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/corvane", "/usr/bin/corvane"},
      {"-no-browser", "-no-browser"},
      {"/home/a b/corvane", "\"/home/a b/corvane\""},
      {"/opt/100%/corvane", "/opt/100%%/corvane"},
      {"/opt/a b/100%", "\"/opt/a b/100%%\""},
      {"a\"b", "\"a\\\\\"b\""},    // quoted \" written with its backslash doubled
      {"a\\b", "\"a\\\\\\\\b\""},  // a backslash takes four in the file
      {"$HOME", "\"\\\\$HOME\""},
      {"`x`", "\"\\\\`x\\\\`\""},
      {"it's", "\"it's\""},
      {"a;b", "\"a;b\""},
      {"~/x", "\"~/x\""},
      {"a\nb", "\"a\\nb\""},
      {"", "\"\""},
      {"/home/\xc3\xa9l\xc3\xa8ve/corvane", "/home/\xc3\xa9l\xc3\xa8ve/corvane"},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopExecArg(c.in), c.want) << c.in;
}

TEST(DesktopEntry, GoldenText) {
  auto entry = DesktopEntry({"/home/ann/my apps/corvane", "-no-browser"});
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane\n"
            "Comment=Protects your e-mail; starts when you log in\n"
            "Exec=\"/home/ann/my apps/corvane\" -no-browser\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(DesktopEntry({"/a\x07"}));
}

TEST(AutostartStatus, JSONLeavesOutEmptyTexts) {
  EXPECT_EQ(ToJSON(AutostartStatus{false, false, "", "$HOME is not defined"}.ToJSON()),
            R"({"supported":false,"enabled":false,"detail":"$HOME is not defined"})");
  EXPECT_EQ(ToJSON(AutostartStatus{true, true, "launchagent", "/p"}.ToJSON()),
            R"({"supported":true,"enabled":true,"method":"launchagent","detail":"/p"})");
}

// A temporary home and configuration folder, and a stand-in "launchctl" first on PATH that
// logs each call and whether the agent file existed at that moment.
class AutostartHome : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvane::test::MakeTempDir("autostart-test");
    fs::create_directories(dir_ + "/bin");
    std::ofstream(dir_ + "/bin/launchctl")
        << "#!/bin/sh\n"
        << "if [ -e \"$2\" ]; then s=present; else s=absent; fi\n"
        << "echo \"$1 $2 $s\" >> '" << dir_ << "/launchctl.log'\n";
    fs::permissions(dir_ + "/bin/launchctl", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    home_ = std::make_unique<EnvGuard>("HOME", dir_ + "/home");
    xdg_ = std::make_unique<EnvGuard>("XDG_CONFIG_HOME", dir_ + "/cfg");
    path_ = std::make_unique<EnvGuard>("PATH", dir_ + "/bin:" + (path ? path : "/usr/bin:/bin"));
    fs::create_directories(dir_ + "/home");
  }
  void TearDown() override {
    path_.reset();
    xdg_.reset();
    home_.reset();
    fs::remove_all(dir_);
  }
  std::string LaunchctlLog() {
    auto r = ReadFile(dir_ + "/launchctl.log");
    return r ? *r : "";
  }

  std::string dir_;
  std::unique_ptr<EnvGuard> home_, xdg_, path_;
};

TEST_F(AutostartHome, XDGEntry) {
  const std::string file = dir_ + "/cfg/autostart/com.corvane.agent.desktop";
  AutostartStatus before = Autostart(OS::kLinux);
  EXPECT_TRUE(before.supported);
  EXPECT_FALSE(before.enabled);
  EXPECT_EQ(before.method, "xdg-autostart");
  EXPECT_EQ(before.detail, file);

  ASSERT_TRUE(SetAutostart(true, {"-no-browser"}, OS::kLinux));
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe").string());
  // The build folder's path needs no quoting in an Exec line, so the entry is written out here.
  ASSERT_EQ(exe->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-"),
            std::string::npos)
      << *exe;
  const std::string written = ReadAll(file);
  EXPECT_EQ(written,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane\n"
            "Comment=Protects your e-mail; starts when you log in\n"
            "Exec=" + *exe + " -no-browser\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_NE(written.find("\nExec=" + DesktopExecArg(*exe) + " -no-browser\n"), std::string::npos);
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(ModeOf(dir_ + "/cfg/autostart"), 0755u);
  EXPECT_TRUE(Autostart(OS::kLinux).enabled);

  ASSERT_TRUE(SetAutostart(true, {"-no-browser"}, OS::kLinux));  // again: the same file
  EXPECT_EQ(ReadAll(file), written);

  ASSERT_TRUE(SetAutostart(false, {}, OS::kLinux));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(Autostart(OS::kLinux).enabled);
  EXPECT_TRUE(SetAutostart(false, {}, OS::kLinux));  // nothing to remove is fine
  EXPECT_EQ(LaunchctlLog(), "");                     // launchd is a macOS matter
}

TEST_F(AutostartHome, LaunchAgent) {
  const std::string agents = dir_ + "/home/Library/LaunchAgents";
  const std::string file = agents + "/com.corvane.agent.plist";
  EXPECT_EQ(*LaunchAgentPath(), file);
  AutostartStatus before = Autostart(OS::kMacOS);
  EXPECT_EQ(
      ToJSON(before.ToJSON()),
      R"({"supported":true,"enabled":false,"method":"launchagent","detail":")" + file + R"("})");

  ASSERT_TRUE(SetAutostart(true, {"-no-browser"}, OS::kMacOS));
  const std::string exe = *ExecutablePath();
  ASSERT_EQ(exe.find_first_of("&<>\"'"), std::string::npos) << exe;  // nothing to escape
  EXPECT_EQ(ReadAll(file),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.corvane.agent</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>" +
                exe +
                "</string>\n"
                "    <string>-no-browser</string>\n"
                "  </array>\n"
                "  <key>RunAtLoad</key>\n"
                "  <true/>\n"
                "</dict>\n"
                "</plist>\n");
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(ModeOf(agents), 0755u);
  ASSERT_TRUE(SetAutostart(true, {"-no-browser"}, OS::kMacOS));
  EXPECT_TRUE(Autostart(OS::kMacOS).enabled);
  ASSERT_TRUE(SetAutostart(false, {}, OS::kMacOS));
  EXPECT_FALSE(fs::exists(file));
  // Loaded after each write, unloaded before the file goes.
  EXPECT_EQ(LaunchctlLog(),
            "load " + file + " present\nload " + file + " present\nunload " + file + " present\n");
}

TEST_F(AutostartHome, ExistingFolderKeepsItsMode) {
  const std::string agents = dir_ + "/home/Library/LaunchAgents";
  fs::create_directories(agents);
  ::chmod(agents.c_str(), 0700);
  ASSERT_TRUE(SetAutostart(true, {"-no-browser"}, OS::kMacOS));
  EXPECT_EQ(ModeOf(agents), 0700u);
}

TEST_F(AutostartHome, WriteFailureIsReported) {
  // A file where the folder should be.
  fs::create_directories(dir_ + "/cfg");
  std::ofstream(dir_ + "/cfg/autostart") << "x";
  auto st = SetAutostart(true, {"-no-browser"}, OS::kLinux);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "open " + dir_ + "/cfg/autostart/com.corvane.agent.desktop.tmp: Not a directory");
}

using test::FakeCall;

TEST_F(AutostartHome, Route) {
  FakeCall get{"GET"};
  auto r = HandleAutostart(get, OS::kLinux);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->as_object().at("enabled").as_bool());

  FakeCall on{"POST", json::object{{"Enable", true}}};
  r = HandleAutostart(on, OS::kLinux);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->as_object().at("enabled").as_bool());
  EXPECT_NE(ReadAll(dir_ + "/cfg/autostart/com.corvane.agent.desktop").find(" -no-browser\n"),
            std::string::npos);

  for (FakeCall bad : {FakeCall{"POST"}, FakeCall{"POST", json::object{{"enable", "no"}}},
                       FakeCall{"PUT", Error("method not allowed")}}) {
    EXPECT_FALSE(HandleAutostart(bad, OS::kLinux));
  }
  EXPECT_TRUE(Autostart(OS::kLinux).enabled);  // a refused request changes nothing

  FakeCall off{"POST", json::object{{"enable", false}}};
  r = HandleAutostart(off, OS::kLinux);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->as_object().at("enabled").as_bool());
}

}  // namespace
}  // namespace corvane::app::platform
