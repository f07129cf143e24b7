/*
 * Checks that repeats return the first time, that the entries survive a reload, and that the
 * oldest go first beyond the cap.
 */
#include "app/core/seen.h"

#include <gtest/gtest.h>

#include "support/offline_app.h"

namespace corvane::app {
namespace {

TEST(SeenMessages, RepeatsSayWhenAndTheFileKeepsThem) {
  test::TestHome home("corvane-seen");
  const std::string path = home.path() + "/seen.json";
  {
    SeenMessages seen(path);
    EXPECT_FALSE(seen.Note(SeenKey("ABC", "<x@y>"), 100));
    EXPECT_FALSE(seen.Note(SeenKey("", " <x@y> "), 200));
    EXPECT_EQ(seen.Note(SeenKey("abc", ""), 300), std::optional<int64_t>(100));
    EXPECT_EQ(seen.Note(SeenKey("", "x@y"), 400), std::optional<int64_t>(200));
    // Only white space gives an empty key, which is not stored, so the repeat below is not
    // recognised either.
    EXPECT_FALSE(seen.Note(SeenKey("", "  "), 500));  // nothing identifies it
    EXPECT_FALSE(seen.Note(SeenKey("", "  "), 600));
    seen.Flush();
  }
  SeenMessages again(path);
  EXPECT_EQ(again.Size(), 2u);
  EXPECT_EQ(again.Note("mid:x@y", 700), std::optional<int64_t>(200));
  // Beyond the cap the oldest go first.
  for (size_t i = 0; i < kMaxSeen; ++i) again.Note("mid:" + std::to_string(i), 1000 + i);
  EXPECT_EQ(again.Size(), kMaxSeen);
  // The two loaded entries and kMaxSeen new ones make two too many, so times 100 and 200 were
  // dropped and this key counts as new.
  EXPECT_FALSE(again.Note("att:abc", 9000000));
}

}  // namespace
}  // namespace corvane::app
