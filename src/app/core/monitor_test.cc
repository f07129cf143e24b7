#include "app/core/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

constexpr char kEmail[] = "alice@example.com";
const std::string kOwn(64, 'a');
const std::string kOther(64, 'b');

ownIdentity self() { return ownIdentity{kEmail, kOwn, Bytes(32, 1)}; }

RemoteIdentity remote(const std::string& address, bool verified) {
  RemoteIdentity r;
  r.Found = !address.empty();
  r.Address = address;
  r.Verified = verified;
  return r;
}

std::string kinds(const identityMonitor& m) {
  std::string out;
  for (const auto& a : m.Alerts()) out += (out.empty() ? "" : ",") + a.Kind;
  return out;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = corvane::test::MakeTempDir("corvane-monitor");
    path_ = dir_ + "/alerts.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(MonitorTest, LookUpsBecomeAlertsAndClearWhenRightAgain) {
  identityMonitor m(path_);
  const int64_t t0 = 1772719620LL * 1000000000LL;  // 5 Mar 2026, 14:07 UTC
  struct Step {
    RemoteIdentity seen;
    const char* want;
  } steps[] = {
      {remote(kOwn, false), ""},        // not confirmed yet: nothing expected of the proof
      {remote(kOwn, true), ""},         // confirmed: from now on it is expected
      {remote(kOther, true), "key"},    // someone else's binding
      {remote(kOther, false), "key"},   // still; the time of the first sighting stays
      {remote("", false), "missing"},   // nothing published any more
      {remote(kOwn, false), "proof"},   // ours again, but the confirmation is gone
      {remote(kOwn, true), ""},         // all right again
  };
  int64_t t = t0;
  for (const auto& s : steps) {
    m.Observe(self(), s.seen, t);
    EXPECT_EQ(kinds(m), s.want) << "at step " << (t - t0);
    t += 60LL * 1000000000LL;
  }
  m.Observe(self(), remote(kOther, true), t0);
  m.Observe(self(), remote(kOther, true), t0 + 3600LL * 1000000000LL);
  ASSERT_EQ(m.Alerts().size(), 1u);
  const Alert a = m.Alerts()[0];
  EXPECT_EQ(a.Since, t0);
  EXPECT_EQ(a.Detail,
            "Someone published another key for alice@example.com on the Kelvora network (5 Mar "
            "2026, 14:07). People who look you up may now get a key that is not yours. Publish "
            "your key again and confirm your mailbox.");
  EXPECT_EQ(ToJSON(a.ToJSON()).find(R"({"kind":"key","since":"2026-03-05T14:07:00Z",)"), 0u);

  // Kept across a restart, baseline included.
  identityMonitor again(path_);
  EXPECT_EQ(kinds(again), "key");
  again.Observe(self(), remote(kOwn, false), t0);
  EXPECT_EQ(kinds(again), "proof");
}

TEST_F(MonitorTest, DevicesOfAnotherKeyAndANewIdentity) {
  identityMonitor m(path_);
  RemoteIdentity r = remote(kOwn, false);
  auto mine = std::make_shared<protect::DeviceCert>();
  mine->AccountPub = self().ed_pub;
  mine->Name = "Laptop";
  auto foreign = std::make_shared<protect::DeviceCert>();
  foreign->AccountPub = Bytes(32, 2);
  foreign->Name = "Unknown phone";
  r.Devices = {mine};
  m.Observe(self(), r, 1);
  EXPECT_EQ(kinds(m), "");
  r.Devices = {mine, foreign, foreign};
  m.Observe(self(), r, 2);
  ASSERT_EQ(kinds(m), "device");
  EXPECT_NE(m.Alerts()[0].Detail.find("\"Unknown phone\""), std::string::npos);
  // A replaced key (or a new set-up) starts afresh: the old identity's alerts are not its own.
  ownIdentity next = self();
  next.address = std::string(64, 'c');
  m.Observe(next, remote(next.address, false), 3);
  EXPECT_EQ(kinds(m), "");
}

// A key replacement saved but not yet published leaves the account's previous key on the
// network: that is said as such, with what publishes the new one, never as someone else's key.
TEST_F(MonitorTest, TheAccountsOwnPreviousKeyIsNotAStrangers) {
  identityMonitor m(path_);
  ownIdentity me = self();
  me.past = {std::string(64, 'd'), std::string(64, 'E')};
  const int64_t t0 = 1772719620LL * 1000000000LL;
  m.Observe(me, remote(std::string(64, 'e'), true), t0);  // an earlier key, any case
  ASSERT_EQ(kinds(m), "unpublished");
  const Alert a = m.Alerts()[0];
  EXPECT_EQ(a.Detail,
            "Your new key is not published yet (5 Mar 2026, 14:07): people who look up "
            "alice@example.com on the Kelvora network still get your previous key, so they cannot "
            "check your signatures or write to you encrypted. Publish your key now and confirm "
            "your mailbox.");
  EXPECT_EQ(a.Action, kRepublishRoute);
  EXPECT_NE(ToJSON(a.ToJSON()).find(R"("action":"/api/identity/republish")"), std::string::npos);
  EXPECT_EQ(kinds(identityMonitor(path_)), "unpublished");
  EXPECT_EQ(identityMonitor(path_).Alerts()[0].Action, kRepublishRoute);
  // A key that was never the account's is still a stranger's.
  m.Observe(me, remote(kOther, true), t0 + 1);
  EXPECT_EQ(kinds(m), "key");
  m.Observe(me, remote(kOwn, true), t0 + 2);
  EXPECT_EQ(kinds(m), "");
}

TEST_F(MonitorTest, AnUnreadableAlertsFileIsKeptAside) {
  ASSERT_TRUE(WriteFileAtomic(path_, "{broken"));
  identityMonitor m(path_);
  EXPECT_TRUE(m.Alerts().empty());
  m.Observe(self(), remote(kOther, false), 5);
  std::ifstream aside(path_ + ".bad");
  std::stringstream ss;
  ss << aside.rdbuf();
  EXPECT_EQ(ss.str(), "{broken");
  EXPECT_EQ(kinds(identityMonitor(path_)), "key");
}

}  // namespace
}  // namespace corvane::app
