// For tests: a private session bus (dbus-daemon) and a stand-in notification service on it
// (notification_listener.py beside this file, run by Debian's python3 with python3-dbus).
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace e2e {

class SessionBus {
 public:
  // Empty address() when dbus-daemon could not be started.
  SessionBus() {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return;
    daemon_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    if (!daemon_->WaitForOutput("\n")) return;
    std::string out = daemon_->Out();
    address_ = out.substr(0, out.find('\n'));
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Process> daemon_;
  std::string address_;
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
