#include "app/core/familiar.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "support/fake_call.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

class FamiliarFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvane::test::MakeTempDir("familiar-test");
    path_ = dir_ + "/familiar.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& content) { ASSERT_TRUE(WriteFileAtomic(path_, content)); }
  std::string read(const std::string& path) {
    auto r = ReadFile(path);
    return r ? *r : "<missing>";
  }

  std::string dir_, path_;
};

std::string ListJSON(const Familiar& f) { return ToJSON(SightingsJSON(f.All())); }

TEST(Familiar, WeightsMakeDomainsFamiliar) {
  Familiar f;
  f.Record("ann@out.example", true);  // one protected message is enough
  f.Record("bob@in.example", false);
  f.Record("cid@IN.example", false);
  f.Record("dee@twice.example", false);
  f.Record("eve@twice.example", false);
  EXPECT_EQ(f.Domains(), std::vector<std::string>{"out.example"});
  f.Record("fay@in.example", false);  // the third incoming one
  EXPECT_EQ(f.Domains(), (std::vector<std::string>{"in.example", "out.example"}));
  EXPECT_EQ(f.All(),
            (std::vector<Sighting>{
                {"in.example", 3, true}, {"out.example", 3, true}, {"twice.example", 2, false}}));
}

TEST(Familiar, IgnoresAddressesWithoutADottedDomain) {
  Familiar f;
  for (const char* a : {"ann@localhost", "ann", "ann@", "", "  ", "a.b.c"}) f.Record(a, true);
  EXPECT_TRUE(f.All().empty());
  f.Record("a@b@c.org", true);  // the last "@" counts
  EXPECT_EQ(f.Domains(), std::vector<std::string>{"c.org"});
}

TEST(Familiar, DomainsInByteOrderAllByCount) {
  Familiar f;
  for (const char* a : {"x@b.org", "x@B.org", "x@a.org", "x@\xc3\xa9.org", "x@Z.org"})
    f.Record(a, true);
  EXPECT_EQ(f.Domains(), (std::vector<std::string>{"a.org", "b.org", "z.org", "\xc3\xa9.org"}));
  EXPECT_EQ(f.All().front(), (Sighting{"b.org", 6, true}));
  EXPECT_TRUE(
      ListJSON(f).starts_with(R"({"sightings":[{"domain":"b.org","count":6,"familiar":true},)"))
      << ListJSON(f);
}

TEST(Familiar, TrimKeepsTheHighestCounts) {
  Familiar f;
  for (int i = 0; i < 499; ++i) f.Record("x@d" + std::to_string(i) + ".example", true);
  f.Record("x@low.example", false);
  EXPECT_EQ(f.All().size(), 500u);
  f.Record("x@new.example", true);  // the 501st domain
  auto all = f.All();
  ASSERT_EQ(all.size(), 500u);
  for (const auto& s : all) EXPECT_NE(s.domain, "low.example");
  EXPECT_EQ(f.Domains().size(), 500u);
}

TEST(Familiar, DomainOf) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{" Ann@Example.COM\t", "example.com"},
                                         {"a@b@c.org", "c.org"},
                                         {"nobody", ""},
                                         {"ann@", ""},
                                         {"@x.org", "x.org"},
                                         {"ann@\xc3\x89.org", "\xc3\xa9.org"}}) {
    EXPECT_EQ(DomainOf(c.in), c.want) << c.in;
  }
}

TEST_F(FamiliarFile, SavesEveryChangeAndLoadsIt) {
  {
    Familiar f(path_);
    EXPECT_TRUE(f.All().empty());  // no file yet
    EXPECT_FALSE(fs::exists(path_));
    f.Record("ann@b.org", true);
    f.Record("ann@a.org", false);
    f.Record("ann@gone.org", true);
    f.Forget("  GONE.org ");
  }
  EXPECT_EQ(read(path_), R"({"a.org":1,"b.org":3})");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  Familiar again(path_);
  EXPECT_EQ(again.Domains(), std::vector<std::string>{"b.org"});
  EXPECT_EQ(again.All().size(), 2u);
}

TEST_F(FamiliarFile, CapsCountsAt9999) {
  // A count at the edge of the integer range in the file is capped too, never wrapped round.
  write(R"({"big.org":9998,"huge.org":20000,"max.org":9223372036854775807})");
  Familiar f(path_);
  f.Record("x@big.org", true);
  f.Record("x@huge.org", false);
  f.Record("x@max.org", true);
  f.Flush();
  EXPECT_EQ(f.All(),
            (std::vector<Sighting>{
                {"big.org", 9999, true}, {"huge.org", 9999, true}, {"max.org", 9999, true}}));
  EXPECT_EQ(read(path_), R"({"big.org":9999,"huge.org":9999,"max.org":9999})");
}

TEST_F(FamiliarFile, LargeFileLoadsInFullAndIsCutAtTheNextRecord) {
  json::object o;
  for (int i = 0; i < 510; ++i) o["d" + std::to_string(i) + ".org"] = i < 505 ? 5 : 1;
  write(ToJSON(o));
  Familiar f(path_);
  EXPECT_EQ(f.All().size(), 510u);
  f.Forget("d0.org");  // forgetting does not trim
  EXPECT_EQ(f.All().size(), 509u);
  f.Record("x@d1.org", true);
  EXPECT_EQ(f.All().size(), 500u);
  f.Flush();
  Familiar reloaded(path_);
  EXPECT_EQ(reloaded.All().size(), 500u);
  EXPECT_EQ(reloaded.Domains().size(), 500u);  // the five with count 1 went first
}

// An unreadable file is never overwritten by a store that could not read it: it stays as it is
// until the first change, and is then moved aside, not lost.
TEST_F(FamiliarFile, UnreadableFileIsKeptAside) {
  struct Case {
    const char* name;
    std::string content;
    size_t loaded;
  };
  const std::vector<Case> cases = {
      {"truncated", R"({"a.org":3,"b.o)", 0},
      {"empty", "", 0},
      {"not an object", "[1,2]", 0},
      {"duplicate key", R"({"a.org":3,"a.org":4})", 0},
      {"text value", R"({"a.org":3,"b.org":"x"})", 1},
      {"fraction", R"({"a.org":1.5,"b.org":4})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_ + ".bad");
    write(c.content);
    Familiar f(path_);
    EXPECT_EQ(f.All().size(), c.loaded);
    f.Forget("absent.org");  // no change, nothing written
    EXPECT_EQ(read(path_), c.content);
    EXPECT_FALSE(fs::exists(path_ + ".bad"));

    f.Record("ann@new.org", true);
    f.Flush();
    EXPECT_EQ(read(path_ + ".bad"), c.content);
    Familiar reloaded(path_);
    EXPECT_EQ(reloaded.All().size(), c.loaded + 1);
    reloaded.Record("ann@new.org", true);  // a readable file is not moved again
    reloaded.Flush();
    EXPECT_EQ(read(path_ + ".bad"), c.content);
  }
}

// Saves from many threads at once: every round ends with the file holding the state after the
// last change, never an older snapshot or a mix of two writes.
TEST_F(FamiliarFile, ConcurrentSavesLeaveTheNewestState) {
  Familiar f(path_);
  for (int round = 0; round < 40; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        f.Record("x@d" + std::to_string((round + t) % 13) + ".org", t % 2 == 0);
        if (t == 3) f.Forget("d" + std::to_string(round % 13) + ".org");
      });
    }
    for (auto& th : threads) th.join();
    f.Flush();
    json::object want;
    for (const auto& s : f.All()) want[s.domain] = s.count;
    auto got = ParseJSON(read(path_));
    ASSERT_TRUE(got) << read(path_);
    ASSERT_EQ(got->as_object(), want) << "round " << round;
    ASSERT_FALSE(fs::exists(path_ + ".tmp"));
  }
}

TEST_F(FamiliarFile, LoadFamiliarUsesTheDataFolder) {
  const char* old = getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  auto f = LoadFamiliar();
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  ASSERT_EQ(f->path(), dir_ + "/Corvane/familiar.json");
  f->Record("ann@a.org", true);
  f->Flush();
  EXPECT_EQ(read(dir_ + "/Corvane/familiar.json"), R"({"a.org":3})");
}

// What the route sees of a request.
using test::FakeCall;

TEST(FamiliarRoute, ListsAndForgets) {
  Familiar f;
  FakeCall get{"GET"};
  auto empty = HandleFamiliar(&f, get);
  ASSERT_TRUE(empty);
  EXPECT_EQ(ToJSON(*empty), R"({"sightings":[]})");

  f.Record("ann@a.org", true);
  f.Record("ann@b.org", false);
  FakeCall forget{"POST", json::object{{"Forget", " A.org "}}};
  auto after = HandleFamiliar(&f, forget);
  ASSERT_TRUE(after);
  EXPECT_EQ(ToJSON(*after), R"({"sightings":[{"domain":"b.org","count":1,"familiar":false}]})");

  FakeCall nothing{"POST"};
  auto same = HandleFamiliar(&f, nothing);
  ASSERT_TRUE(same);
  EXPECT_EQ(ToJSON(*same), ToJSON(*after));

  FakeCall wrong{"POST", json::object{{"forget", 3}}};
  EXPECT_FALSE(HandleFamiliar(&f, wrong));
  FakeCall refused{"PUT", Error("method not allowed")};
  auto r = HandleFamiliar(&f, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "method not allowed");
}

TEST(FamiliarRoute, WithoutAStoreEveryRequestIsEmpty) {
  for (FakeCall c : {FakeCall{"GET"}, FakeCall{"POST", json::object{{"forget", "a.org"}}},
                     FakeCall{"PUT", Error("method not allowed")}}) {
    auto r = HandleFamiliar(nullptr, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(ToJSON(*r), R"({"sightings":[]})");
  }
}

}  // namespace
}  // namespace corvane::app
