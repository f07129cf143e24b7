#include "devnode/group_commit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::devnode {
namespace {

std::string TempFolder() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/devnode-group-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

std::set<std::string> StoredIds(Store& store) {
  std::set<std::string> ids;
  auto rows = store.List("attestation", "");
  if (rows.ok())
    for (const auto& r : *rows) ids.insert(r.id);
  return ids;
}

// Writers posting at once, some the same record: none is answered before a flush that began
// after its record was visible has ended, and the file keeps each writer's records in the order
// it wrote them.
TEST(GroupCommitTest, AnswersOnlyAfterAFlushThatBeganAfterTheRecord) {
  const std::string dir = TempFolder();
  ASSERT_FALSE(dir.empty());
  constexpr int kWriters = 8, kEach = 40;
  std::map<std::string, std::string> acknowledged_late;  // id -> writer that saw it too soon
  {
    auto opened = Store::Open(dir + "/devnode.db");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Store& store = **opened;
    std::mutex mu;
    std::set<std::string> durable;  // guarded by mu
    store.SetFlushForTest([&]() -> Status {
      std::set<std::string> seen = StoredIds(store);  // visible now, so written before this
      std::this_thread::sleep_for(std::chrono::microseconds(300));  // a slow disk
      std::lock_guard<std::mutex> l(mu);
      durable.insert(seen.begin(), seen.end());
      return Ok();
    });
    GroupCommit writes(&store, "attestation");
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          // Every fourth one is shared by all writers: stored once, answered to each.
          const std::string id = i % 4 == 0 ? "shared/" + std::to_string(i)
                                            : std::to_string(w) + "/" + std::to_string(i);
          Status st = writes.PutNew(id, "{\"n\":" + std::to_string(i) + "}", i);
          std::lock_guard<std::mutex> l(mu);
          if (!st.ok() || !durable.count(id)) acknowledged_late[id] = std::to_string(w);
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_GT(store.Flushes().flushes, 0u);
  }
  EXPECT_TRUE(acknowledged_late.empty())
      << acknowledged_late.size() << " answered before their flush, e.g. "
      << acknowledged_late.begin()->first;

  // Opened again from the file: every record, each writer's in its order.
  auto again = Store::Open(dir + "/devnode.db");
  ASSERT_TRUE(again.ok());
  auto rows = (*again)->List("attestation", "");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), static_cast<size_t>(kWriters * (kEach - kEach / 4) + kEach / 4));
  std::map<std::string, int> last;  // writer -> its last record's number so far
  for (const auto& r : *rows) {
    const std::string writer = r.id.substr(0, r.id.find('/'));
    const int n = std::stoi(r.id.substr(r.id.find('/') + 1));
    if (last.count(writer)) {
      EXPECT_GT(n, last[writer]) << r.id;
    }
    last[writer] = n;
  }
  std::filesystem::remove_all(dir);
}

// A failed flush fails the writes it was for, and every write after it: what it covered may be
// lost, and a later flush that succeeds cannot say otherwise.
TEST(GroupCommitTest, AFailedFlushFailsItsWritesAndEveryLaterOne) {
  const std::string dir = TempFolder();
  ASSERT_FALSE(dir.empty());
  {
    auto opened = Store::Open(dir + "/devnode.db");
    ASSERT_TRUE(opened.ok());
    Store& store = **opened;
    GroupCommit writes(&store, "attestation");
    ASSERT_TRUE(writes.PutNew("before", "{}", 1).ok());
    store.SetFlushForTest([] { return Status(Error("Input/output error")); });
    Status st = writes.PutNew("lost", "{}", 2);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("Input/output error"), std::string::npos) << st.error().text();
    store.SetFlushForTest([] { return Ok(); });
    EXPECT_FALSE(writes.PutNew("after", "{}", 3).ok());
    EXPECT_FALSE(writes.PutNew("lost", "{}", 2).ok());  // stored, but never known on disk
    EXPECT_FALSE(store.Run([](Txn& tx) { return tx.PutMeta("k", "v"); }).ok());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::devnode
