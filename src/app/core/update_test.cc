#include "app/core/update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/test_http_server.h"

namespace corvane::app {
namespace {

using Info = UpdateState::Info;

TEST(Version, PatternAndOrder) {
  struct Case {
    const char* v;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"0.3.15", true},
                                         {"1", true},
                                         {"9999.0.0.1", true},
                                         {"0010.2", true},
                                         {"1.2.3.4.5", false},
                                         {"0.12345", false},
                                         {"v0.3.16", false},
                                         {"0.3.16-beta", false},
                                         {"1..2", false},
                                         {"1.", false},
                                         {"", false},
                                         {" 1.2", false},
                                         {"\xd9\xa1.2", false}}) {  // an Arabic-Indic digit
    EXPECT_EQ(ValidVersion(c.v), c.valid) << c.v;
  }

  struct Order {
    const char *published, *running;
    bool newer;
  };
  for (const Order& c : std::vector<Order>{{"0.3.16", "0.3.15", true},
                                           {"0.3.15", "0.3.15", false},
                                           {"0.4", "0.3.15", true},
                                           {"0.3.15.0", "0.3.15", false},
                                           {"1.2", "1.2.0", false},
                                           {"1.2.0.1", "1.2", true},
                                           {"1", "1.0.0.1", false},
                                           {"1.10", "1.9", true},
                                           {"0010", "9", true},
                                           {"2", "10", false},
                                           {"0.3.14", "0.3.15", false}}) {
    EXPECT_EQ(NewerVersion(c.published, c.running), c.newer) << c.published << " " << c.running;
  }
}

VersionFetch Answering(json::value doc) {
  return [doc] { return Result<json::value>(doc); };
}

TEST(CheckForUpdate, StoresOnlySuccessfulResults) {
  struct Case {
    const char* name;
    VersionFetch fetch;
    const char* running;
    Result<Info> want;
  };
  const Info earlier{true, "9.9"};
  const std::vector<Case> cases = {
      {"newer", Answering(json::object{{"desktop", "0.3.16"}, {"web", "7"}}), "0.3.15",
       Info{true, "0.3.16"}},
      {"same", Answering(json::object{{"desktop", "0.3.15"}}), "0.3.15", Info{false, ""}},
      {"older", Answering(json::object{{"desktop", "0.3.1"}}), "0.3.15", Info{false, ""}},
      {"shorter", Answering(json::object{{"desktop", "0.4"}}), "0.3.15", Info{true, "0.4"}},
      {"trailing zero", Answering(json::object{{"desktop", "0.3.15.0"}}), "0.3.15",
       Info{false, ""}},
      {"running not a version", Answering(json::object{{"desktop", "1.0"}}), "dev",
       Info{false, ""}},
      {"leading v", Answering(json::object{{"desktop", "v0.3.16"}}), "0.3.15",
       Error(kNoCurrentVersion)},
      {"suffix", Answering(json::object{{"desktop", "0.3.16-beta"}}), "0.3.15",
       Error(kNoCurrentVersion)},
      {"five digits", Answering(json::object{{"desktop", "0.31500"}}), "0.3.15",
       Error(kNoCurrentVersion)},
      {"number", Answering(json::object{{"desktop", 1}}), "0.3.15", Error(kNoCurrentVersion)},
      {"missing", Answering(json::object{{"Desktop", "1.0"}}), "0.3.15", Error(kNoCurrentVersion)},
      {"not an object", Answering(json::array{"1.0"}), "0.3.15", Error(kNoCurrentVersion)},
      {"fetch failed", [] { return Result<json::value>(Error("the network is unreachable")); },
       "0.3.15", Error("the network is unreachable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateState state;
    state.Set(earlier);
    auto got = CheckForUpdate(c.running, c.fetch, state);
    ASSERT_EQ(got.ok(), c.want.ok());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(state.Get(), *c.want);
    } else {
      EXPECT_EQ(got.error().text(), c.want.error().text());
      EXPECT_EQ(state.Get(), earlier);
    }
  }
  std::vector<Info> heard;
  UpdateState told([&](const Info& i) { heard.push_back(i); });
  ASSERT_TRUE(CheckForUpdate("0.3.15", Answering(json::object{{"desktop", "0.3.16"}}), told));
  ASSERT_FALSE(CheckForUpdate("0.3.15", Answering(json::object{{"desktop", "x"}}), told));
  EXPECT_EQ(heard, std::vector<Info>{(Info{true, "0.3.16"})});

  EXPECT_EQ(ToJSON(Info{true, "0.3.16"}.ToJSON()), R"({"available":true,"version":"0.3.16"})");
  EXPECT_EQ(ToJSON(Info{}.ToJSON()), R"({"available":false})");
}

TEST(CheckForUpdate, ThroughTheNodeClient) {
  std::mutex mu;
  std::vector<net::internal::TestRequest> seen;
  std::string body = R"({"desktop":"0.3.16","note":"ignored"})";
  int status = 200;
  net::internal::TestHTTPServer server([&](const net::internal::TestRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r);
    return net::internal::TestReply{status, {{"Content-Type", "application/json"}}, body};
  });
  auto fetch = NodeVersionFetch(std::make_shared<NodeClient>(server.base() + "/", false));
  UpdateState state;
  auto got = CheckForUpdate("0.3.15", fetch, state);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(state.Get(), (Info{true, "0.3.16"}));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/version.json");
    EXPECT_EQ(seen[0].Header("Cache-Control"), "");
    body = "<html>down for maintenance</html>";
    status = 503;
  }
  EXPECT_FALSE(CheckForUpdate("0.3.15", fetch, state));
  EXPECT_EQ(state.Get(), (Info{true, "0.3.16"}));
}

// A fetch that counts its calls and lets the test wait for a number of them.
struct CountingFetch {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;

  VersionFetch fn() {
    return [this]() -> Result<json::value> {
      std::lock_guard<std::mutex> lock(mu);
      ++calls;
      cv.notify_all();
      // Every second answer fails; the earlier result has to survive it.
      if (calls % 2 == 0) return Error("the network is unreachable");
      return json::object{{"desktop", "0." + std::to_string(calls)}};
    };
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

TEST(WatchForUpdates, QuitBeforeTheFirstCheck) {
  OneShotEvent quit;
  UpdateState state;
  CountingFetch fetch;
  {
    auto watch = WatchForUpdates("0.0", quit, fetch.fn(), state,
                                 {std::chrono::hours(1), std::chrono::hours(1)});
    quit.Raise();
  }  // joined: the task saw the quit event
  EXPECT_EQ(fetch.count(), 0);
  EXPECT_EQ(state.Get(), Info{});
}

TEST(WatchForUpdates, FirstCheckThenOnePerPeriod) {
  OneShotEvent quit;
  UpdateState state;
  CountingFetch fetch;
  auto watch = WatchForUpdates("0.0", quit, fetch.fn(), state,
                               {std::chrono::milliseconds(0), std::chrono::hours(1)});
  ASSERT_TRUE(fetch.WaitFor(1));
  quit.Raise();
  watch.Stop();
  EXPECT_EQ(fetch.count(), 1);  // the next one was an hour away
  EXPECT_EQ(state.Get(), (Info{true, "0.1"}));
}

TEST(WatchForUpdates, RepeatsUntilStopped) {
  OneShotEvent quit;  // never raised: the handle alone ends the task
  UpdateState state;
  CountingFetch fetch;
  auto watch = WatchForUpdates("0.0", quit, fetch.fn(), state,
                               {std::chrono::milliseconds(0), std::chrono::milliseconds(1)});
  ASSERT_TRUE(fetch.WaitFor(4));
  watch.Stop();
  const int n = fetch.count();
  EXPECT_GE(n, 4);
  // The last stored result is from the last successful (odd) call.
  EXPECT_EQ(state.Get(), (Info{true, "0." + std::to_string(n % 2 == 1 ? n : n - 1)}));
}

}  // namespace
}  // namespace corvane::app
