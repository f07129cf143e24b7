#include "app/core/signers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

constexpr char kAlice[] = "alice@example.com";

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SignersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvane::test::MakeTempDir("corvane-signers");
    path_ = dir_ + "/signers.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(SignersTest, TheHabitNeedsThreeVerifiedInARowSinceTheLastUnsigned) {
  // Each step: 'v' verified, 'u' unsigned; the streak a warning reports ('-' for none).
  struct Case {
    const char* steps;
    const char* warnings;
  } cases[] = {
      {"u", "-"},          // never signed: not tracked, no warning
      {"vvu", "--" "-"},   // two are not a habit
      {"vvvu", "---3"},    // three are
      {"vvvuu", "---3-"},  // warned once; the next unsigned one is ordinary again
      {"vvvvvuvvvu", "-----5---3"},
      {"vvvuvvu", "---3---"},
  };
  for (const auto& c : cases) {
    Signers s;
    std::string got;
    int64_t t = 1000;
    for (const char* p = c.steps; *p; ++p) {
      if (*p == 'v') {
        s.RecordVerified(" Alice@Example.COM ", ++t);
        got += '-';
      } else {
        auto h = s.RecordUnsigned(kAlice);
        got += h ? static_cast<char>('0' + h->streak) : '-';
      }
    }
    EXPECT_EQ(got, c.warnings) << c.steps;
  }
}

TEST_F(SignersTest, KeptInTheFileForgottenAndCapped) {
  {
    Signers s(path_);
    for (int i = 0; i < 4; ++i) s.RecordVerified(kAlice, 100 + i);
    s.RecordVerified("bob@example.org", 50);
    s.RecordVerified("not an address", 60);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Signers again(path_);
  auto all = again.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].address, kAlice);  // verified most recently first
  EXPECT_EQ(all[0].record.verified, 4);
  EXPECT_EQ(all[0].record.last, 103);
  EXPECT_EQ(ToJSON(all[0].ToJSON()),
            R"({"address":"alice@example.com","verified":4,"streak":4,"last":"103"})");
  ASSERT_TRUE(again.RecordUnsigned(kAlice).has_value());
  again.Forget(" ALICE@example.com");
  EXPECT_FALSE(again.RecordUnsigned(kAlice).has_value());
  again.Flush();
  EXPECT_EQ(Signers(path_).All().size(), 1u);

  // Counts far beyond what the store writes are held at its cap and never overflow.
  ASSERT_TRUE(WriteFileAtomic(
      path_, R"({"alice@example.com":{"verified":18446744073709551615,"streak":9223372036854775807,"last":"5"}})"));
  Signers huge(path_);
  huge.RecordVerified(kAlice, 6);
  ASSERT_EQ(huge.All().size(), 1u);
  EXPECT_EQ(huge.All()[0].record.verified, kMaxSignerCount);
  EXPECT_EQ(huge.All()[0].record.streak, kMaxSignerCount);
}

TEST_F(SignersTest, AnUnreadableFileIsKeptAsideNotLost) {
  for (const std::string& garbage : {std::string("not json"), std::string("[1,2]"),
                                    std::string(R"({"alice@example.com":{"verified":"x"}})")}) {
    std::filesystem::remove(path_ + ".bad");
    ASSERT_TRUE(WriteFileAtomic(path_, garbage));
    Signers s(path_);
    EXPECT_EQ(Slurp(path_), garbage);  // untouched until the store changes
    s.RecordVerified(kAlice, 1);
    s.Flush();
    EXPECT_EQ(Slurp(path_ + ".bad"), garbage) << garbage;
    EXPECT_NE(Slurp(path_).find(kAlice), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::app
