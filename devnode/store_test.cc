#include "devnode/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace corvane::devnode {
namespace {

TEST(StoreTest, FailedTransactionLeavesNothing) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store.ok());
  Status st = (*store)->Run([](Txn& tx) -> Status {
    if (auto s = tx.Put("binding", "", "ann@example.org", "{}", 1); !s.ok()) return s;
    return Error("refused");
  });
  EXPECT_FALSE(st.ok());
  auto got = (*store)->Get("binding", "ann@example.org");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(StoreTest, PutReplacesListKeepsOrderAndEpochsMarkAnchored) {
  // A folder of this run's own: runs side by side must not share one.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/devnode-store-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  {
    auto store = Store::Open(dir + "/db");
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)
                    ->Run([](Txn& tx) -> Status {
                      for (const char* id : {"b", "a", "c"}) {
                        if (auto s = tx.Put("device", "ann", id, id, 1); !s.ok()) return s;
                      }
                      if (auto s = tx.Put("device", "ann", "a", "A2", 2); !s.ok()) return s;
                      if (auto s = tx.SetEpoch("device", "b", 7); !s.ok()) return s;
                      return tx.PutMeta("height", "7");
                    })
                    .ok());
  }
  auto store = Store::Open(dir + "/db");  // reopened: everything was committed
  ASSERT_TRUE(store.ok());
  auto rows = (*store)->List("device", "ann");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "b");
  EXPECT_EQ((*rows)[1].body, "A2");  // replaced in place
  std::vector<StoredRecord> pending;
  std::optional<std::string> height;
  ASSERT_TRUE((*store)
                  ->Run([&](Txn& tx) -> Status {
                    auto p = tx.Unanchored("device", 10);
                    if (!p.ok()) return p.error();
                    pending = *p;
                    auto h = tx.GetMeta("height");
                    if (!h.ok()) return h.error();
                    height = *h;
                    return Ok();
                  })
                  .ok());
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, "a");
  EXPECT_EQ(height, "7");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::devnode
