// Floods of the outgoing proxy by a local process, against the running agent with a real
// Postfix behind it: the agent's memory stays bounded while many large messages are left
// unfinished, and a thousand idle connections at a descriptor limit of 4,096 neither end the
// program nor keep the page or a mail program out. Each reports its counts.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "agent_fixture.h"
#include "mail_peers.h"
#include "support/ports.h"
#include "support/raw_socket.h"

namespace e2e {
namespace {

using corvane::json::object;
using corvane::test::RawConn;

constexpr char kAlice[] = "alice@example.test";
constexpr char kBob[] = "bob@example.test";

// The resident memory of a process, in bytes (VmRSS); 0 when it is gone.
size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

int Swaks(int port, const std::string& subject, std::string* out) {
  Process p({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(port), "--from",
             kAlice, "--to", kBob, "--header", "Subject: " + subject, "--body", "flood-time mail\r\n"});
  int rc = p.Wait(std::chrono::seconds(120));
  *out = p.Out() + p.Err();
  return rc;
}

class ProxyFlood : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // What a limited session gives a program: 4,096 descriptors, inherited by the agent.
    rlimit r{4096, 4096};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
    std::string why;
    peers_ = MailPeers::Start({}, &why).release();
    ASSERT_NE(peers_, nullptr) << why;
    node_ = new corvane::test::ClosedPort;
    agent_ = new Agent(node_->https(), "proxy-flood", {"SSL_CERT_FILE=" + peers_->ca_file()});
    ASSERT_TRUE(agent_->started()) << agent_->err();
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete node_;
    delete peers_;
  }
  void SetUp() override {
    ASSERT_NE(agent_, nullptr);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int p = FreePort();
      object r = agent_->post("/api/proxy/start", {{"host", "127.0.0.1"},
                                                   {"port", peers_->relay_port()},
                                                   {"implicittls", false},
                                                   {"listenport", p}});
      if (r.count("error") == 0) port_ = p;
    }
    ASSERT_NE(port_, 0);
  }
  static MailPeers* peers_;
  static corvane::test::ClosedPort* node_;
  static Agent* agent_;
  int port_ = 0;
};
MailPeers* ProxyFlood::peers_ = nullptr;
corvane::test::ClosedPort* ProxyFlood::node_ = nullptr;
Agent* ProxyFlood::agent_ = nullptr;

TEST_F(ProxyFlood, UnfinishedLargeMessagesKeepMemoryBounded) {
  constexpr int kClients = 30;
  constexpr size_t kSize = 40u << 20;  // just under the 40 MiB limit with the headers
  const pid_t pid = agent_->pid();
  const size_t before = ResidentBytes(pid);
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += std::string(998, 'x') + "\r\n";
  std::vector<RawConn> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.emplace_back(port_);
    ASSERT_TRUE(conns.back().ok());
    EXPECT_EQ(conns.back().ReadReply().substr(0, 4), "220 ");
    conns.back().Send("EHLO flood\r\nMAIL FROM:<" + std::string(kAlice) + "> SIZE=" +
                      std::to_string(kSize - 4096) + "\r\nRCPT TO:<" + kBob + ">\r\nDATA\r\n");
  }
  int started = 0;
  for (auto& c : conns) {
    started += c.ReadUntil("354 ").find("354 ") != std::string::npos;
    c.ReadUntil("\r\n");  // the rest of that line
  }
  size_t peak = 0;
  std::vector<std::thread> senders;
  for (auto& c : conns)
    senders.emplace_back([&c, &chunk] {
      c.Send("Subject: flood\r\n\r\n");
      for (size_t sent = 0; sent + chunk.size() < kSize - 8192; sent += chunk.size())
        if (!c.Send(chunk)) return;
    });
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, ResidentBytes(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& t : senders) t.join();
  // Everything sent and read by the agent, no message finished: a mail program still gets
  // through, and the page answers.
  std::string out;
  EXPECT_EQ(Swaks(port_, "during the flood", &out), 0) << out;
  EXPECT_EQ(agent_->status().count("error"), 0u);
  const size_t during = ResidentBytes(pid);
  done = true;
  watch.join();
  // The final dots: the messages that fit the spool go upstream, the others are refused 452.
  int accepted = 0, no_room = 0;
  for (auto& c : conns) {
    c.Send(".\r\n");
    const std::string r = c.ReadReply(std::chrono::seconds(120));
    accepted += r.rfind("250 ", 0) == 0;
    no_room += r.rfind("452 4.3.1", 0) == 0;
  }
  conns.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t after = ResidentBytes(pid);
  std::printf("flood: %d clients of %zu MiB unfinished (%d in DATA); resident %.1f MB before, "
              "%.1f MB peak while receiving, %.1f MB when all had arrived, %.1f MB after; "
              "%d accepted, %d refused for room\n",
              kClients, kSize >> 20, started, before / 1e6, peak / 1e6, during / 1e6, after / 1e6,
              accepted, no_room);
  EXPECT_EQ(started, kClients);
  EXPECT_EQ(accepted + no_room, kClients);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(peak, before + (200u << 20)) << "memory grew with the messages";
  EXPECT_LT(after, before + (150u << 20)) << "memory was not given back";
}

TEST_F(ProxyFlood, AThousandIdleConnectionsAtADescriptorLimitOf4096) {
  const pid_t pid = agent_->pid();
  std::vector<RawConn> idle;
  int greeted = 0;
  for (int i = 0; i < 1000; ++i) {
    RawConn c(port_);
    if (!c.ok()) break;
    idle.push_back(std::move(c));
  }
  for (auto& c : idle) greeted += c.ReadUntil("\r\n", std::chrono::seconds(5)).rfind("220 ", 0) == 0;
  const size_t fds = OpenDescriptors(pid);
  // The program is alive, the page answers, and a mail program is served.
  EXPECT_EQ(kill(pid, 0), 0);
  object st = agent_->status();
  EXPECT_EQ(st.count("error"), 0u) << corvane::ToJSON(st);
  std::string out;
  EXPECT_EQ(Swaks(port_, "among idle connections", &out), 0) << out;
  // Those told to make room got 421 and were closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int closed = 0;
  for (auto& c : idle) {
    char buf[512];
    ssize_t n = recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    closed += n == 0 || (n > 0 && std::string(buf, n).find("421 4.4.2") != std::string::npos);
  }
  std::printf("idle: %zu connected, %d greeted, %d told to go to make room; the agent holds %zu "
              "descriptors of 4096\n",
              idle.size(), greeted, closed, fds);
  EXPECT_EQ(idle.size(), 1000u);
  EXPECT_GT(closed, 0);
  EXPECT_LT(fds, 4096u);
  idle.clear();
  EXPECT_TRUE(agent_->call("/api/proxy/status").at("running").as_bool());
}

}  // namespace
}  // namespace e2e
