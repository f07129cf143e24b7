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

OwnIdentity Self() { return OwnIdentity{kEmail, kOwn, Bytes(32, 1), {}}; }

RemoteIdentity Remote(const std::string& address, bool verified) {
  RemoteIdentity r;
  r.found = !address.empty();
  r.address = address;
  r.verified = verified;
  return r;
}

std::string Kinds(const IdentityMonitor& m) {
  std::string out;
  for (const auto& a : m.Alerts()) out += (out.empty() ? "" : ",") + a.kind;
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
  IdentityMonitor m(path_);
  const int64_t t0 = 1772719620LL * 1000000000LL;  // 5 Mar 2026, 14:07 UTC
  struct Step {
    RemoteIdentity seen;
    const char* want;
  } steps[] = {
      {Remote(kOwn, false), ""},       // not confirmed yet: nothing expected of the proof
      {Remote(kOwn, true), ""},        // confirmed: from now on it is expected
      {Remote(kOther, true), "key"},   // someone else's binding
      {Remote(kOther, false), "key"},  // still; the time of the first sighting stays
      {Remote("", false), "missing"},  // nothing published any more
      {Remote(kOwn, false), "proof"},  // ours again, but the confirmation is gone
      {Remote(kOwn, true), ""},        // all right again
  };
  int64_t t = t0;
  for (const auto& s : steps) {
    m.Observe(Self(), s.seen, t);
    EXPECT_EQ(Kinds(m), s.want) << "at step " << (t - t0);
    t += 60LL * 1000000000LL;
  }
  m.Observe(Self(), Remote(kOther, true), t0);
  m.Observe(Self(), Remote(kOther, true), t0 + 3600LL * 1000000000LL);
  ASSERT_EQ(m.Alerts().size(), 1u);
  const Alert a = m.Alerts()[0];
  EXPECT_EQ(a.since, t0);
  EXPECT_EQ(a.detail,
            "Someone published another key for alice@example.com on the Kelvora network (5 Mar "
            "2026, 14:07). People who look you up may now get a key that is not yours. Publish "
            "your key again and confirm your mailbox.");
  EXPECT_EQ(ToJSON(a.ToJSON()).find(R"({"kind":"key","since":"2026-03-05T14:07:00Z",)"), 0u);

  // Kept across a restart, baseline included.
  IdentityMonitor again(path_);
  EXPECT_EQ(Kinds(again), "key");
  again.Observe(Self(), Remote(kOwn, false), t0);
  EXPECT_EQ(Kinds(again), "proof");
}

TEST_F(MonitorTest, DevicesOfAnotherKeyAndANewIdentity) {
  IdentityMonitor m(path_);
  RemoteIdentity r = Remote(kOwn, false);
  auto mine = std::make_shared<protect::DeviceCert>();
  mine->account_pub = Self().ed_pub;
  mine->name = "Laptop";
  auto foreign = std::make_shared<protect::DeviceCert>();
  foreign->account_pub = Bytes(32, 2);
  foreign->name = "Unknown phone";
  r.devices = {mine};
  m.Observe(Self(), r, 1);
  EXPECT_EQ(Kinds(m), "");
  r.devices = {mine, foreign, foreign};
  m.Observe(Self(), r, 2);
  ASSERT_EQ(Kinds(m), "device");
  EXPECT_NE(m.Alerts()[0].detail.find("\"Unknown phone\""), std::string::npos);
  // A replaced key (or a new set-up) starts afresh: the old identity's alerts are not its own.
  OwnIdentity next = Self();
  next.address = std::string(64, 'c');
  m.Observe(next, Remote(next.address, false), 3);
  EXPECT_EQ(Kinds(m), "");
}

// A key replacement saved but not yet published leaves the account's previous key on the
// network: that is said as such, with what publishes the new one, never as someone else's key.
TEST_F(MonitorTest, TheAccountsOwnPreviousKeyIsNotAStrangers) {
  IdentityMonitor m(path_);
  OwnIdentity me = Self();
  me.past = {std::string(64, 'd'), std::string(64, 'E')};
  const int64_t t0 = 1772719620LL * 1000000000LL;
  m.Observe(me, Remote(std::string(64, 'e'), true), t0);  // an earlier key, any case
  ASSERT_EQ(Kinds(m), "unpublished");
  const Alert a = m.Alerts()[0];
  EXPECT_EQ(a.detail,
            "Your new key is not published yet (5 Mar 2026, 14:07): people who look up "
            "alice@example.com on the Kelvora network still get your previous key, so they cannot "
            "check your signatures or write to you encrypted. Publish your key now and confirm "
            "your mailbox.");
  EXPECT_EQ(a.action, kRepublishRoute);
  EXPECT_NE(ToJSON(a.ToJSON()).find(R"("action":"/api/identity/republish")"), std::string::npos);
  EXPECT_EQ(Kinds(IdentityMonitor(path_)), "unpublished");
  EXPECT_EQ(IdentityMonitor(path_).Alerts()[0].action, kRepublishRoute);
  // A key that was never the account's is still a stranger's.
  m.Observe(me, Remote(kOther, true), t0 + 1);
  EXPECT_EQ(Kinds(m), "key");
  m.Observe(me, Remote(kOwn, true), t0 + 2);
  EXPECT_EQ(Kinds(m), "");
}

TEST_F(MonitorTest, AnUnreadableAlertsFileIsKeptAside) {
  ASSERT_TRUE(WriteFileAtomic(path_, "{broken"));
  IdentityMonitor m(path_);
  EXPECT_TRUE(m.Alerts().empty());
  m.Observe(Self(), Remote(kOther, false), 5);
  std::ifstream aside(path_ + ".bad");
  std::stringstream ss;
  ss << aside.rdbuf();
  EXPECT_EQ(ss.str(), "{broken");
  EXPECT_EQ(Kinds(IdentityMonitor(path_)), "key");
}

}  // namespace
}  // namespace corvane::app
