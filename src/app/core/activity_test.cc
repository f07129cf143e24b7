/*
 * Runs the activity store against a temporary folder and in memory, checking the caps, the order,
 * the cutting of texts and the replacing of held entries. Restarts are imitated by opening a
 * second store on the same path after Flush(). Damaged files are written by hand to see which
 * entries survive loading.
 */
#include "app/core/activity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"

namespace corvane::app {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/corvane-activity-XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself, so each test gets a folder of its own and the
    // string has to be writable.
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/activity.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(ActivityTest, NewestFirstCappedAndKeptAcrossARestart) {
  {
    Activity a(path_);
    for (int i = 0; i < 130; ++i) {
      // Even numbers are held and odd ones signed. Each subject differs, so no held entry is
      // replaced and the cap alone decides how many remain.
      a.RecordOutgoing({1'000'000'000LL * (1000 + i), {"bob@example.test"}, "out " + std::to_string(i),
                        i % 2 ? kActivitySigned : kActivityHeld, i % 2 ? "" : "Corvane is locked"});
      a.RecordIncoming({1'000'000'000LL * (1000 + i), "alice@example.test", "in " + std::to_string(i),
                        "verified", "Signed by alice@example.test"});
    }
    auto out = a.Outgoing();
    ASSERT_EQ(out.size(), kMaxActivity);
    EXPECT_EQ(out.front().subject, "out 129");
    // Of the entries 0 to 129 the newest 100 stay, which makes 30 the oldest.
    EXPECT_EQ(out.back().subject, "out 30");
    EXPECT_EQ(a.Incoming().size(), kMaxActivity);
    // Writing happens in the background, so the file is flushed before its mode and contents are
    // looked at.
    a.Flush();
  }
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Activity again(path_);
  json::value v = again.ToJSON();
  const auto& out = v.as_object().at("outgoing").as_array();
  const auto& in = v.as_object().at("incoming").as_array();
  ASSERT_EQ(out.size(), kMaxActivity);
  ASSERT_EQ(in.size(), kMaxActivity);
  const auto& first = out[0].as_object();
  EXPECT_EQ(first.at("subject").as_string(), "out 129");
  // Entry 129 is odd, so it is signed and has no reason; the one after it, 128, is held and has
  // one.
  EXPECT_EQ(first.at("protection").as_string(), "signed");
  EXPECT_FALSE(first.contains("reason"));  // left out when empty
  // 1000 + 129 = 1129 seconds, which is 18 minutes and 49 seconds past midnight.
  EXPECT_EQ(first.at("time").as_string(), "1970-01-01T00:18:49Z");
  EXPECT_EQ(first.at("to").as_array().at(0).as_string(), "bob@example.test");
  EXPECT_EQ(out[1].as_object().at("reason").as_string(), "Corvane is locked");
  EXPECT_EQ(in[0].as_object().at("why").as_string(), "Signed by alice@example.test");
  EXPECT_EQ(in[99].as_object().at("subject").as_string(), "in 30");
}

TEST_F(ActivityTest, LongTextsAreCutAtACharacterAndUnreadableEntriesSetAside) {
  Activity a;
  std::string subject;
  while (subject.size() < 2 * kMaxActivityText) subject += "\xc3\xa9";  // é, two bytes each
  std::vector<std::string> to(50, "x@example.test");
  a.RecordOutgoing({0, to, subject + "a", kActivityUnprotected, subject});
  auto e = a.Outgoing().at(0);
  EXPECT_LE(e.subject.size(), kMaxActivityText);
  // The characters kept are two bytes each, so an odd length would mean half a character. The
  // final "a" lies far beyond the cut.
  EXPECT_EQ(e.subject.size() % 2, 0u) << "cut inside a character";
  EXPECT_EQ(e.to.size(), kMaxActivityTo);
  EXPECT_GT(e.time, 0) << "a zero time becomes now";

  // A held message tried again is one entry, and once sent it is no longer held.
  Activity h;
  // Each try removes the held entry before it, so three tries leave one. The next message has
  // another recipient and stays separate.
  for (int i = 0; i < 3; ++i) h.RecordOutgoing({0, {"b@example.test"}, "later", kActivityHeld, "locked"});
  h.RecordOutgoing({0, {"c@example.test"}, "later", kActivityHeld, "locked"});
  ASSERT_EQ(h.Outgoing().size(), 2u);
  h.RecordOutgoing({0, {"b@example.test"}, "later", kActivityEncrypted, ""});
  ASSERT_EQ(h.Outgoing().size(), 2u);
  // The encrypted entry took the place of the held one for b and went to the front; the held one
  // for c is untouched.
  EXPECT_EQ(h.Outgoing()[0].protection, "encrypted");
  EXPECT_EQ(h.Outgoing()[1].to[0], "c@example.test");

  // One good entry, one without a protection word, one with a bad time: the good one is read,
  // and the file is moved aside before it is written again.
  std::ofstream(path_) << R"({"outgoing":[
      {"time":"2026-12-20T10:00:00Z","to":["b@example.test"],"subject":"s","protection":"signed"},
      {"time":"2026-12-20T10:00:00Z","to":[],"subject":"s"},
      {"time":"yesterday","to":[],"subject":"s","protection":"signed"}],
    "incoming":[{"time":"2026-12-20T10:00:00.5Z","from":"a@example.test","subject":"s","outcome":"tampered"}]})";
  {
    Activity b(path_);
    ASSERT_EQ(b.Outgoing().size(), 1u);
    ASSERT_EQ(b.Incoming().size(), 1u);
    // Half a second is 500,000,000 nanoseconds, so the fraction survived parsing.
    EXPECT_EQ(b.Incoming()[0].time % 1'000'000'000, 500'000'000);
    b.RecordIncoming({0, "c@example.test", "new", "unprotected", ""});
    b.Flush();
  }
  EXPECT_TRUE(std::filesystem::exists(path_ + ".bad"));
  auto kept = ParseJSON(Slurp(path_));
  ASSERT_TRUE(kept.ok());
  // The entry read from the damaged file and the one recorded afterwards.
  EXPECT_EQ(kept->as_object().at("incoming").as_array().size(), 2u);

  // Not the expected shape at all: nothing is read, and nothing is lost.
  std::ofstream(path_, std::ios::trunc) << R"({"outgoing":{"not":"a list"}})";
  // "outgoing" is an object here, so ShapeOK refuses the document and load() returns before it
  // fills either list.
  Activity c(path_);
  EXPECT_TRUE(c.Outgoing().empty());
}

}  // namespace
}  // namespace corvane::app
