// Page load latency of the local server (a fresh connection, GET /, the whole answer read) with
// no other client, and while 2,000 hostile connections are held open against it: a third idle,
// a third sending a header one byte at a time, a third stalled in a handshake body. A hostile
// connection the server closes to make room is opened again at once, so the flood never lets
// up. Reported per load: median and 99th percentile in microseconds, and the page loads that
// failed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/server/server.h"
#include "app/server/local_client.h"
#include "app/server/session.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace {

using namespace corvane;
using namespace corvane::app;
using Clock = std::chrono::steady_clock;

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Keeps `n` hostile connections open until stopped.
class Flood {
 public:
  Flood(int port, int n) : port_(port) {
    for (int i = 0; i < n; ++i) fds_.push_back(open(i));
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

 private:
  int open(int i) {
    int fd = ConnectTo(port_);
    if (fd < 0) return -1;
    if (i % 3 == 1) {
      (void)!::send(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 41, MSG_NOSIGNAL);
    } else if (i % 3 == 2) {
      static const char kStall[] =
          "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: 100\r\n\r\n{";
      (void)!::send(fd, kStall, sizeof kStall - 1, MSG_NOSIGNAL);
    }
    return fd;
  }
  void run() {
    std::vector<pollfd> p(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLRDHUP, 0};
      ::poll(p.data(), p.size(), 50);
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] >= 0 && !(p[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          // The slow header goes on, one byte at a time.
          if (i % 3 == 1) (void)!::send(fds_[i], "x", 1, MSG_NOSIGNAL);
          continue;
        }
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = open(static_cast<int>(i));
      }
    }
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BMPageLoad(benchmark::State& state) {
  const std::string home = corvane::test::MakeTempDir("corvane-flood-bench");
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  test::ClosedPort node;
  {
    Server server(App::New(node.https(), false), NewSessionToken());
    if (state.range(1) > 0) server.SetMaxConnectionsForTest(static_cast<int>(state.range(1)));
    auto base = server.Start(0);
    if (!base) {
      state.SkipWithError(base.error().text().c_str());
      return;
    }
    const int port = std::atoi(base->c_str() + base->rfind(':') + 1);
    auto flood = state.range(0) > 0 ? std::make_unique<Flood>(port, state.range(0)) : nullptr;
    std::vector<double> us;
    int failed = 0;
    for (auto _ : state) {
      auto t0 = Clock::now();
      auto r = LocalRequest(port, "GET", "/", {}, "", std::chrono::seconds(30), 1 << 20);
      if (!r || r->status != 200) ++failed;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    flood.reset();
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["failed"] = failed;
    (void)server.Stop();
  }
  std::filesystem::remove_all(home);
}
// Second argument: connection slots, 0 for what the descriptor limit gives (a sixth of it, at
// most 4,096). With 512 slots the hostile connections outnumber them and churn without end.
BENCHMARK(BMPageLoad)
    ->Args({0, 0})
    ->Args({2000, 0})
    ->Args({2000, 512})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
