// The corvane program as a user starts it: banner, data folder, hand-off to a running copy,
// start failures and clean stops.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <regex>
#include <sstream>

#include "app/server/server.h"
#include "app/server/local_client.h"
#include "app/server/session.h"
#include "process.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One user's corvane: a home folder, a port, and a node address where nothing listens (the
// update check and any look-up fail at once, on this machine).
struct Corvane {
  std::string home = e2e::TempDir();
  corvane::test::ClosedPort node;
  int port = e2e::FreePort();
  std::string DataDir() const { return home + "/.config/Corvane"; }
  std::string TokenPath() const { return DataDir() + "/session-token"; }
  std::unique_ptr<e2e::Process> Start(std::vector<std::string> extra = {}) {
    return StartWith({"-no-browser"}, extra);
  }
  std::unique_ptr<e2e::Process> StartWith(std::vector<std::string> first,
                                          std::vector<std::string> extra,
                                          std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {CORVANE_BIN};
    argv.insert(argv.end(), first.begin(), first.end());
    argv.insert(argv.end(), {"-port", std::to_string(port)});
    if (std::find(extra.begin(), extra.end(), "-api") == extra.end())
      argv.insert(argv.end(), {"-api", node.https()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    env.insert(env.end(), {"HOME=" + home, "XDG_CONFIG_HOME="});
    return std::make_unique<e2e::Process>(argv, env);
  }
  // The first copy on this home: started on a fresh port until it is running (another program
  // may take a free port first); `port` is the one it runs on.
  std::unique_ptr<e2e::Process> StartServing(std::vector<std::string> first,
                                             std::vector<std::string> extra = {},
                                             std::vector<std::string> env = {}) {
    auto s = e2e::StartOnFreePort(
        [&](int p) {
          port = p;
          return StartWith(first, extra, env);
        },
        "to stop.\n", {"could not start on port", "Corvane is already running at"});
    port = s.port;
    return std::move(s.proc);
  }
};

// `text` as a regular expression that matches only itself.
std::string Literal(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

// The single-use code in an address ending in "/#c=CODE".
std::string CodeOf(const std::string& address) {
  std::smatch m;
  if (!std::regex_search(address, m, std::regex("/#c=([0-9a-f]{32})"))) return "";
  return m[1].str();
}

int Handshake(int port, const std::string& code) {
  auto a = corvane::app::LocalRequest(port, "POST", "/api/session",
                                      {{"Content-Type", "application/json"}},
                                      "{\"code\":\"" + code + "\"}", std::chrono::seconds(5),
                                      4096);
  return a.ok() ? a->status : 0;
}

TEST(Entry, BannerDataFolderAndTokenFile) {
  Corvane c;
  // The address as typed, spaces and slash included, is what the banner shows.
  const std::string typed = " " + c.node.https() + "/ ";
  auto p = c.StartServing({"-no-browser"}, {"-api", typed, "-insecure-node"});
  ASSERT_TRUE(p->WaitForOutput("to stop.\n")) << p->Err();
  std::string out = p->Out();
  std::string base = "http://127.0.0.1:" + std::to_string(c.port);
  std::regex banner(
      "Corvane is running\\.\n"
      "  Interface:  " +
      Literal(base) +
      "/#c=[0-9a-f]{32}\n"
      "  Identity:   " +
      Literal(c.DataDir()) +
      "\n"
      "  Network:    " +
      Literal(typed) +
      "\n"
      "  WARNING:    TLS verification to the node is OFF \\(-insecure-node\\)\\.\n"
      "\n"
      "Leave this window open while you use it\\. Close it, or choose Quit in the "
      "interface, to stop\\.\n");
  EXPECT_TRUE(std::regex_match(out, banner)) << out;
  struct stat st;
  ASSERT_EQ(stat(c.DataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(c.TokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::regex_match(ReadFile(c.TokenPath()), std::regex("[0-9a-f]{64}")));

  // The code in the banner opens a session once.
  std::smatch m;
  std::regex_search(out, m, std::regex("#c=([0-9a-f]{32})"));
  auto a = corvane::app::LocalRequest(c.port, "POST", "/api/session",
                                      {{"Content-Type", "application/json"}},
                                      "{\"code\":\"" + m[1].str() + "\"}", std::chrono::seconds(5),
                                      4096);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->body, "{\"token\":\"" + ReadFile(c.TokenPath()) + "\"}\n");

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_NE(p->Out().find("\nStopping.\n"), std::string::npos);
  EXPECT_NE(stat(c.TokenPath().c_str(), &st), 0);  // removed
}

TEST(Entry, SecondStartHandsOverAndVersionWorksWhilePortIsBusy) {
  Corvane c;
  auto first = c.StartServing({"-no-browser"});
  ASSERT_TRUE(first->WaitForOutput("to stop.\n")) << first->Err();
  std::string token = ReadFile(c.TokenPath());

  auto version = c.Start({"-version"});
  EXPECT_EQ(version->Wait(), 0);
  EXPECT_EQ(version->Out(), "Corvane 0.3.15\n");

  // A second start prints the address with a fresh one-time code, which opens a session.
  auto second = c.Start();
  EXPECT_EQ(second->Wait(), 0);
  std::smatch m;
  const std::string printed = second->Out();
  ASSERT_TRUE(std::regex_match(printed, m,
                               std::regex("Corvane is already running at http://127\\.0\\.0\\.1:" +
                                          std::to_string(c.port) + "/#c=([0-9a-f]{32})\n")))
      << printed;
  auto opened = corvane::app::LocalRequest(c.port, "POST", "/api/session",
                                           {{"Content-Type", "application/json"}},
                                           "{\"code\":\"" + m[1].str() + "\"}",
                                           std::chrono::seconds(5), 4096);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->body, "{\"token\":\"" + token + "\"}\n");
  EXPECT_EQ(ReadFile(c.TokenPath()), token);

  // With a readable token file the running copy hands out a fresh code.
  setenv("HOME", c.home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  std::string url = corvane::app::InstanceOpenURL("http://127.0.0.1:" + std::to_string(c.port));
  EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:\\d+/#c=[0-9a-f]{32}")))
      << url;

  // Quit from the interface stops the first copy cleanly.
  auto q = corvane::app::LocalRequest(c.port, "POST", "/api/quit", {{"X-Corvane", token}}, "",
                                      std::chrono::seconds(5), 4096);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->body, "{\"ok\":true}\n");
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_NE(first->Out().find("\nStopping.\n"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat(c.TokenPath().c_str(), &st), 0);
}

// A stand-in for the desktop's "open this address" command, found through PATH.
TEST(Entry, OpensTheInterfaceInTheBrowser) {
  Corvane c;
  std::string bin = c.home + "/bin";
  std::string opened = c.home + "/opened";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\necho \"$1\" >> " << opened << "\n";
  }
  ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0700), 0);
  std::string path = "PATH=" + bin + ":/usr/bin:/bin";
  auto wait_opened = [&](size_t lines) {
    for (int i = 0; i < 250; ++i) {
      std::string text = ReadFile(opened);
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ReadFile(opened);
  };
  auto first = c.StartServing({}, {}, {path});
  std::string base = "http://127.0.0.1:" + std::to_string(c.port);
  ASSERT_TRUE(first->WaitForOutput("to stop.\n")) << first->Err();
  std::string browser = wait_opened(1);
  ASSERT_TRUE(std::regex_match(browser, std::regex(base + "/#c=[0-9a-f]{32}\n"))) << browser;
  std::string banner_code = CodeOf(first->Out());
  std::string browser_code = CodeOf(browser);
  EXPECT_NE(banner_code, browser_code);
  EXPECT_EQ(first->Out().find("Could not open a browser"), std::string::npos);
  EXPECT_EQ(Handshake(c.port, browser_code), 200);
  EXPECT_EQ(Handshake(c.port, banner_code), 200);

  // A second start opens the running copy's interface with a code of its own.
  auto second = c.StartWith({}, {}, {path});
  EXPECT_EQ(second->Wait(), 0);
  std::string both = wait_opened(2);
  std::string handed = both.substr(both.find('\n') + 1);
  ASSERT_TRUE(std::regex_match(handed, std::regex(base + "/#c=[0-9a-f]{32}\n"))) << both;
  EXPECT_EQ(Handshake(c.port, CodeOf(handed)), 200);
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(), 0);

  // Without the command the address is printed with a third code.
  Corvane d;
  auto lone = d.StartServing({}, {}, {"PATH=" + d.home});
  std::string tail =
      "to stop.\n\nCould not open a browser automatically \xe2\x80\x94 open this address yourself:\n"
      "  http://127.0.0.1:" + std::to_string(d.port) + "/#c=";
  ASSERT_TRUE(lone->WaitForOutput(tail)) << lone->Out() << lone->Err();
  std::string out, third;
  for (int i = 0; i < 50 && third.size() < 33; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = lone->Out();
    third = out.substr(out.find(tail) + tail.size());
  }
  ASSERT_TRUE(std::regex_match(third, std::regex("[0-9a-f]{32}\n"))) << out;
  EXPECT_NE(third.substr(0, 32), CodeOf(out));
  EXPECT_EQ(Handshake(d.port, third.substr(0, 32)), 200);
  lone->Signal(SIGTERM);
  EXPECT_EQ(lone->Wait(), 0);
}

TEST(Entry, PortHeldByAnotherProgram) {
  Corvane c;
  // A listener that never answers HTTP, on a port the kernel gives it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  c.port = ntohs(sa.sin_port);
  auto p = c.Start();
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_TRUE(std::regex_search(
      p->Err(), std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Corvane could not start: "
                           "could not start on port " + std::to_string(c.port) + ": ")))
      << p->Err();
  EXPECT_EQ(p->Out(), "");
  // The first copy asked the listener whether it is a running corvane; drop that question.
  pollfd pfd{fd, POLLIN, 0};
  while (poll(&pfd, 1, 0) == 1) close(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));

  // While it asks the silent listener, an interrupt ends it at once, as it would any program:
  // it is killed by the signal before its own look-up gives up and it reports the busy port.
  auto asked = c.Start();
  ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "the second copy never asked the listener";
  int question = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(question, 0);
  asked->Signal(SIGINT);
  EXPECT_EQ(asked->Wait(), -1);  // ended by the signal
  EXPECT_EQ(asked->Err().find("could not start"), std::string::npos) << asked->Err();
  EXPECT_EQ(asked->Out(), "");
  close(question);
  close(fd);
}

TEST(Entry, BadOptionsAndHelp) {
  Corvane c;
  auto bad = c.Start({"-bogus"});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_NE(bad->Err().find("local port for the interface"), std::string::npos);
  auto help = c.Start({"-h"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Err().find("print the version and exit"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat(c.DataDir().c_str(), &st), 0);  // nothing was created
}

}  // namespace
