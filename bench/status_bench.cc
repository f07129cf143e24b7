// "/api/status" of a set-up, unlocked agent whose mailbox is confirmed (at a development node
// over HTTPS on loopback, in this process): the median and 99th percentile latency of one client
// on a kept-alive connection (StatusLatency, beside the page file "/"), and answers per second with 8 clients, each on its
// own connection, beside the page file "/" as the reference in the same run. The agent's data
// folder is removed when the run ends.
//   status_bench --benchmark_filter=Status
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/core/app.h"
#include "app/core/vault.h"
#include "app/server/server.h"
#include "app/server/session.h"
#include "running_node.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/node.h"
#include "devnode/store.h"
#include "devnode/tls_cert.h"

namespace {

using namespace corvane;

// Compares the cost of an agent's status answer with that of a page on the same server. The first
// benchmark thread to ask builds the World: a node, a confirmed agent, then a server started with
// the token that guarded requests carry. Run and Latency each prepare one request, open their own
// Connection and repeat the request over it, the first counting answers and the second keeping the
// time of each. main deletes the World at the end.
struct World {
  std::unique_ptr<bench::RunningNode> node;
  std::vector<std::string> homes;
  std::shared_ptr<app::App> agent;
  std::unique_ptr<app::Server> server;
  int port = 0;
  std::string token;

  // This body runs before the members are destroyed, so server, agent and node are let go by hand:
  // the World must have given up all three before the folders are removed, and the server is
  // stopped while its agent and node are still there.
  ~World() {
    if (server) (void)server->Stop();
    server.reset();
    agent.reset();
    node.reset();
    for (const auto& home : homes) std::filesystem::remove_all(home);
  }
};
World* g_world = nullptr;

World* MakeWorld() {
  app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
  auto* w = new World;

  w->node = bench::StartNode();
  w->agent = bench::ConfirmedAgent(*w->node, "ann@example.org", w->homes);

  w->token = app::NewSessionToken();
  w->server = std::make_unique<app::Server>(w->agent, w->token);
  auto addr = w->server->Start(0);
  if (!addr.ok()) std::abort();
  w->port = std::stoi(addr->substr(addr->rfind(':') + 1));
  return w;
}

// Made by the first of the threads that asks, once.
World& SharedWorld() {
  // The eight threads of a run can arrive together; one of them initialises the static while the
  // others wait. g_world gets the same pointer so that main can delete it, after which SharedWorld
  // must not be called again.
  static World* w = g_world = MakeWorld();
  return *w;
}

// One kept-alive HTTP/1.1 connection to the local server.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }

  // The answer's status and body; status 0 when the connection broke.
  std::pair<int, std::string> Get(const std::string& request) {
    // send may take only a part: if 100 of 120 bytes go, the next call starts at byte 100.
    // MSG_NOSIGNAL makes a closed connection an error return instead of a signal that would end
    // the process.
    size_t off = 0;
    while (off < request.size()) {
      ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return {0, ""};
      off += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {0, ""};
    }
    const std::string head = buf_.substr(0, head_end);
    size_t length = 0;
    for (const char* name : {"Content-Length:", "content-length:"}) {
      if (size_t at = head.find(name); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
      }
    }
    // The 4 is the \r\n\r\n that ends the head: with head_end 150 and length 20, the answer is
    // complete at 174 bytes and its body starts at 154.
    while (buf_.size() < head_end + 4 + length) {
      if (!fill()) return {0, ""};
    }
    const int status = std::atoi(head.c_str() + head.find(' ') + 1);
    std::string body = buf_.substr(head_end + 4, length);
    // Removes just this answer; bytes already read beyond it stay for the next Get.
    buf_.erase(0, head_end + 4 + length);
    return {status, std::move(body)};
  }

 private:
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

std::string RequestFor(const World& w, const std::string& path, bool guarded) {
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\n";
  if (guarded) request += "X-Corvane: " + w.token + "\r\n";
  return request + "\r\n";
}

// A guarded answer must also show the agent unlocked and verified, so a 200 from an agent in
// another state stops the benchmark instead of being measured. The match needs JSON without spaces
// around the colons.
bool Expected(const std::pair<int, std::string>& answer, bool guarded) {
  return answer.first == 200 &&
         (!guarded || (answer.second.find("\"unlocked\":true") != std::string::npos &&
                       answer.second.find("\"verified\":true") != std::string::npos));
}

void Run(benchmark::State& state, const std::string& path, bool guarded) {
  World& w = SharedWorld();
  const std::string request = RequestFor(w, path, guarded);
  Connection c(w.port);
  int64_t answered = 0;
  for (auto _ : state) {
    auto answer = c.Get(request);
    if (!Expected(answer, guarded)) {
      state.SkipWithError(("unexpected answer: " + std::to_string(answer.first) + " " +
                           answer.second).c_str());
      break;
    }
    ++answered;
  }
  state.SetItemsProcessed(answered);
}

void Latency(benchmark::State& state, const std::string& path, bool guarded) {
  World& w = SharedWorld();
  const std::string request = RequestFor(w, path, guarded);
  Connection c(w.port);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto answer = c.Get(request);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
    if (!Expected(answer, guarded)) {
      state.SkipWithError(("unexpected answer: " + std::to_string(answer.first) + " " +
                           answer.second).c_str());
      return;
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  // With 2,000 samples the median is element 1,000 and the 99th percentile element 1,980, which
  // leaves 19 samples after it.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
void BMStatusLatency(benchmark::State& state) { Latency(state, "/api/status", true); }
BENCHMARK(BMStatusLatency)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The same through the server for a page file: what the server itself takes.
void BMStatusLatencyPageFile(benchmark::State& state) { Latency(state, "/", false); }
BENCHMARK(BMStatusLatencyPageFile)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BMStatus(benchmark::State& state) { Run(state, "/api/status", true); }
// The rate is taken over wall time, since the threads also wait for answers, and the counts of all
// eight are added up.
BENCHMARK(BMStatus)->Threads(8)->UseRealTime()->MinTime(3.0);

void BMStatusPageFile(benchmark::State& state) { Run(state, "/", false); }
BENCHMARK(BMStatusPageFile)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_world;
  return 0;
}
