// The stores' files are written in the background: many changes become few writes, nothing
// pending is lost when a store goes, the identity locks or the program ends, and concurrent
// changes leave the newest whole state on disk.
#include "app/core/kept_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/check_stores.h"
#include "app/core/familiar.h"
#include "app/core/signers.h"
#include "base/file.h"
#include "base/json.h"
#include "support/offline_app.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "<missing>";
}

// Each store's memory as its file would hold it, read through its public view.
json::object StateOf(const Signers& s) {
  json::object o;
  for (const auto& row : s.All()) {
    o[row.address] = json::object{{"verified", row.record.verified},
                                  {"streak", row.record.streak},
                                  {"last", std::to_string(row.record.last)}};
  }
  return o;
}
json::object StateOf(const Familiar& f) {
  json::object o;
  for (const auto& s : f.All()) o[s.domain] = s.count;
  return o;
}

json::object FileState(const std::string& path) {
  auto v = ParseJSON(Slurp(path));
  return v && v->is_object() ? v->as_object() : json::object{{"unreadable", Slurp(path)}};
}

// Waits, as a hang guard only, until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

class KeptFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = corvane::test::MakeTempDir("corvane-kept"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// One store of each kind, driven the same way.
struct StoreCase {
  const char* name;
  std::function<void(int i)> change;
  std::function<json::object()> state;
  KeptFile* file;
};

TEST_F(KeptFileTest, ManyChangesBecomeOneWrite) {
  Signers signers(dir_ + "/signers.json");
  Familiar familiar(dir_ + "/familiar.json");
  const std::vector<StoreCase> cases = {
      {"signers",
       [&](int i) {
         signers.RecordVerified("s" + std::to_string(i % 40) + "@example.org", 1000 + i);
       },
       [&] { return StateOf(signers); }, &signers.file()},
      {"familiar",
       [&](int i) { familiar.Record("a@d" + std::to_string(i % 40) + ".org", i % 3 == 0); },
       [&] { return StateOf(familiar); }, &familiar.file()},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.file->SetDelayForTest(1h);
    for (int i = 0; i < 400; ++i) c.change(i);
    // Readers see every change at once; the disk has seen none yet.
    EXPECT_EQ(c.state().size(), 40u);
    EXPECT_FALSE(fs::exists(c.file->path()));
    EXPECT_EQ(c.file->Writes(), 0u);

    // The writer's wait ends: the 400 changes are one write.
    c.file->SetDelayForTest(0ms);
    ASSERT_TRUE(Eventually([&] { return c.file->Writes() >= 1; }));
    EXPECT_EQ(FileState(c.file->path()), c.state());
    c.file->Flush();  // nothing pending: nothing written
    EXPECT_EQ(c.file->Writes(), 1u);
    EXPECT_FALSE(fs::exists(c.file->path() + ".tmp"));

    // Flush writes at once, whatever the delay.
    c.file->SetDelayForTest(1h);
    c.change(7);
    EXPECT_NE(FileState(c.file->path()), c.state());
    c.file->Flush();
    EXPECT_EQ(c.file->Writes(), 2u);
    EXPECT_EQ(FileState(c.file->path()), c.state());
  }
}

// Whatever is pending when a store goes, when the program's stores are flushed (locking, the
// end of the program) or when the identity locks is written then; a later store starts from it.
TEST_F(KeptFileTest, PendingChangesAreWrittenWhenTheStoreGoesOrIsFlushed) {
  const std::string signers_path = dir_ + "/signers.json";
  const std::string familiar_path = dir_ + "/familiar.json";
  json::object signers_before, familiar_before;
  {
    Signers s(signers_path);
    Familiar f(familiar_path);
    s.file().SetDelayForTest(1h);
    f.file().SetDelayForTest(1h);
    s.RecordVerified("ann@example.org", 5);
    f.Record("ann@example.org", true);
    FlushKeptFiles();
    EXPECT_EQ(FileState(signers_path), StateOf(s));
    EXPECT_EQ(FileState(familiar_path), StateOf(f));

    s.RecordVerified("bob@example.org", 6);
    s.RecordUnsigned("ann@example.org");
    f.Record("bob@example.net", false);
    f.Forget("example.org");
    signers_before = StateOf(s);
    familiar_before = StateOf(f);
  }
  EXPECT_EQ(FileState(signers_path), signers_before);
  EXPECT_EQ(FileState(familiar_path), familiar_before);
  EXPECT_EQ(StateOf(Signers(signers_path)), signers_before);
  EXPECT_EQ(StateOf(Familiar(familiar_path)), familiar_before);
}

class KeptFileLockTest : public test::OfflineAppTest {};

TEST_F(KeptFileLockTest, LockingWritesThePendingChanges) {
  SetUpIdentity();
  const std::string path = home_->path() + "/signers.json";
  auto signers = std::make_shared<Signers>(path);
  signers->file().SetDelayForTest(1h);
  app_->stores().SetSigners(signers);
  signers->RecordVerified("bob@example.org", 7);
  EXPECT_FALSE(fs::exists(path));
  app_->Lock();
  EXPECT_EQ(FileState(path), StateOf(*signers));
}

// Checks on many threads while the writer writes every millisecond and some threads flush: the
// file always ends as the newest whole state, and a store read from it equals the one in memory.
TEST_F(KeptFileTest, ConcurrentChangesEndAsTheNewestState) {
  const std::string path = dir_ + "/signers.json";
  Signers s(path);
  s.file().SetDelayForTest(1ms);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        const std::string who = "s" + std::to_string((t * 7 + i) % 23) + "@example.org";
        if (i % 5 == 4)
          s.RecordUnsigned(who);
        else
          s.RecordVerified(who, 100 * t + i);
        if (t == 0 && i % 50 == 0) s.Forget(who);
        if (t == 1 && i % 40 == 0) s.Flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  s.Flush();
  const json::object want = StateOf(s);
  EXPECT_EQ(FileState(path), want);
  EXPECT_EQ(StateOf(Signers(path)), want);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_GE(s.file().Writes(), 1u);
}

// What goes wrong with a store's file: each unreadable file met is kept aside under a name of
// its own (an earlier one is never replaced), a failed write is logged and leaves the file's last
// state while memory goes on, and the next change writes the whole state.
TEST_F(KeptFileTest, FailuresKeepEveryUnreadableCopyAndTheLastState) {
  const std::string path = dir_ + "/familiar.json";
  // Two unreadable files in turn: the first stays in ".bad", the second goes to ".bad.2".
  for (const std::string garbage : {"{\"a.org\":", "[not a store]"}) {
    ASSERT_TRUE(WriteFileAtomic(path, garbage).ok());
    Familiar f(path);
    f.Record("ann@new.org", true);
    f.Flush();
  }
  EXPECT_EQ(Slurp(path + ".bad"), "{\"a.org\":");
  EXPECT_EQ(Slurp(path + ".bad.2"), "[not a store]");
  Familiar want;
  want.Record("ann@new.org", true);
  EXPECT_EQ(StateOf(Familiar(path)), StateOf(want));

  struct Case {
    const char* name;
    std::function<void()> block, unblock;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"the temporary file's name is taken by a folder",
       [&] { fs::create_directories(path + ".tmp/inside"); },
       [&] { fs::remove_all(path + ".tmp"); }, "not saved"},
      {"every name for the unreadable copy is taken",
       [&] {
         ASSERT_TRUE(WriteFileAtomic(path, "unreadable").ok());
         for (int n = 3; n <= 100; ++n) ASSERT_TRUE(WriteFileAtomic(path + ".bad." + std::to_string(n), "").ok());
       },
       [&] { fs::remove(path + ".bad.100"); }, "could not be moved aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.block();
    Familiar f(path);
    const json::object before = StateOf(f);
    testing::internal::CaptureStderr();
    f.Record("bob@one.org", true);
    f.Flush();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(StateOf(f).size(), before.size() + 1);  // memory goes on
    EXPECT_EQ(f.file().Writes(), 0u);
    c.unblock();
    f.Record("cat@two.org", true);
    f.Flush();
    EXPECT_EQ(f.file().Writes(), 1u);
    EXPECT_EQ(FileState(path), StateOf(f));
  }
  EXPECT_EQ(Slurp(path + ".bad.100"), "unreadable");
  EXPECT_EQ(Slurp(path + ".bad"), "{\"a.org\":");
}

}  // namespace
}  // namespace corvane::app
