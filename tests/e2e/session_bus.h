// For tests: a private session bus (dbus-daemon) and a stand-in notification service on it
// (notification_listener.py beside this file, run by Debian's python3 with python3-dbus).
#pragma once

#include <signal.h>

#include <filesystem>
#include <chrono>
#include <iterator>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace e2e {

class SessionBus {
 public:
  // Empty address() when dbus-daemon could not be started. The bus starts no service on demand:
  // only what a test runs is there.
  SessionBus() : dir_(TempDir("corvane-bus")) {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return;
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir_
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    daemon_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
    // The address is the first line on standard output; a warning on standard error (such as
    // the fd limit it may not raise) can come first and is no address.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string out = daemon_->Out();
    while (out.find('\n') == std::string::npos && !daemon_->Exited() &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      out = daemon_->Out();
    }
    out = daemon_->Out();
    if (out.find('\n') == std::string::npos) return;
    address_ = out.substr(0, out.find('\n'));
  }
  ~SessionBus() {
    daemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }
  std::string why() { return daemon_ ? daemon_->Err() : "no /usr/bin/dbus-daemon"; }

 private:
  std::string dir_;
  std::unique_ptr<Process> daemon_;
  std::string address_;
};

// GNOME Keyring's Secret Service on `bus`, its login keyring made and unlocked in a folder of its
// own. Owns org.freedesktop.secrets a moment after it starts.
class TestKeyring {
 public:
  explicit TestKeyring(const SessionBus& bus) : home_(TempDir("corvane-keyring")) {
    std::filesystem::create_directories(home_ + "/run");
    std::filesystem::permissions(home_ + "/run", std::filesystem::perms::owner_all);
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "printf corvane-test | exec /usr/bin/gnome-keyring-daemon "
                                 "--unlock --components=secrets --foreground >" +
                                     home_ + "/log 2>&1"},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "HOME=" + home_,
                                 "XDG_DATA_HOME=" + home_ + "/data",
                                 "XDG_RUNTIME_DIR=" + home_ + "/run"});
  }
  // The daemon may leave the process it was started as: it is found by its own home folder,
  // which no other process has, and ended by its id.
  ~TestKeyring() {
    const std::string mark = "HOME=" + home_;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream env(entry.path() / "environ", std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      std::stringstream vars(all);
      for (std::string v; std::getline(vars, v, '\0');) {
        if (v == mark) {
          ::kill(std::stoi(name), SIGTERM);
          break;
        }
      }
    }
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  static bool installed() { return std::filesystem::exists("/usr/bin/gnome-keyring-daemon"); }
  std::string why() {
    std::ifstream log(home_ + "/log");
    std::stringstream ss;
    ss << log.rdbuf();
    return ss.str();
  }

 private:
  std::string home_;
  std::unique_ptr<Process> proc_;
};

class NotificationListener {
 public:
  // Owns org.freedesktop.Notifications on `bus`; ready() once it does.
  NotificationListener(const SessionBus& bus, const std::string& dir) : file_(dir + "/notices") {
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3",
                                 CORVANE_SOURCE_DIR "/tests/e2e/notification_listener.py", file_},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    ready_ = proc_->WaitForOutput("ready\n");
  }
  bool ready() const { return ready_; }
  std::string why() { return proc_->Err(); }
  // One JSON object per notification taken, in order.
  std::vector<std::string> notices() const {
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string file_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

}  // namespace e2e
