/*
 * Checks that a cached copy is found again for the login, mailbox, UIDVALIDITY and UID it was put
 * under, that other keys or none empty the cache, and that size and age bound it. The copies are
 * small made-up messages and the keys come from fresh phrases. The age test moves its own clock,
 * so nothing has to wait.
 */
#include "app/incoming/opened_cache.h"

#include <gtest/gtest.h>

#include "app/core/phrase.h"

namespace corvane::app {
namespace {

std::shared_ptr<const OpenedCopy> Copy(const std::string& text) {
  return std::make_shared<const OpenedCopy>(
      OpenedCopy{net::IMAPMessageView("Subject: x\r\n\r\n" + text + "\r\n"), "verified"});
}

std::shared_ptr<const Keys> SomeKeys() { return DeriveKeys(NewPhrase()); }

TEST(OpenedCache, ACopyAnswersOnlyForItsOwnMessage) {
  OpenedCache cache(1 << 20, std::chrono::hours(1));
  const auto keys = SomeKeys();
  const OpenedCache::Key key{"bob", "INBOX", "1700000000", 7};
  cache.Put(key, keys, Copy("the opened text"));
  ASSERT_NE(cache.Find(key, keys), nullptr);
  EXPECT_NE(cache.Find(key, keys)->view.raw().find("the opened text"), std::string::npos);
  const std::vector<std::pair<const char*, OpenedCache::Key>> others = {
      {"another login", {"carol", "INBOX", "1700000000", 7}},
      {"another mailbox", {"bob", "Archive", "1700000000", 7}},
      {"the mailbox made again", {"bob", "INBOX", "1700000001", 7}},
      {"another UID", {"bob", "INBOX", "1700000000", 8}},
  };
  // Each of these differs from `key` in one field, so a field left out of the ordering would show
  // up as a hit.
  for (const auto& [why, other] : others) {
    SCOPED_TRACE(why);
    EXPECT_EQ(cache.Find(other, keys), nullptr);
  }
  EXPECT_NE(cache.Find(key, keys), nullptr) << "the misses left it alone";
}

TEST(OpenedCache, OtherKeysOrNoneEmptyIt) {
  OpenedCache cache(1 << 20, std::chrono::hours(1));
  const OpenedCache::Key key{"bob", "INBOX", "1", 1};
  auto keys = SomeKeys();
  cache.Put(key, keys, Copy("a"));
  // Locked: nothing is served and nothing stays.
  EXPECT_EQ(cache.Find(key, nullptr), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  cache.Put(key, nullptr, Copy("a"));
  EXPECT_EQ(cache.size(), 0u) << "nothing is kept without keys";
  // Unlocked again: keys made anew are other keys, even at the same address.
  cache.Put(key, keys, Copy("a"));
  // The cache holds its keys weakly, so it does not keep these alive; the comparison by owner must
  // still tell `again` from them.
  keys.reset();
  const auto again = SomeKeys();
  EXPECT_EQ(cache.Find(key, again), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  // A copy opened under keys that are no longer current is not kept either.
  const auto older = SomeKeys();
  cache.Put(key, again, Copy("b"));
  // This Put empties the cache of copy b and files c under `older`. The Find under `again` then
  // empties it once more, so neither copy is left to serve.
  cache.Put({"bob", "INBOX", "1", 2}, older, Copy("c"));
  EXPECT_EQ(cache.Find(key, again), nullptr);
}

TEST(OpenedCache, BoundedBySizeAndAge) {
  auto now = std::chrono::steady_clock::now();
  const size_t one = Copy(std::string(1000, 'a'))->view.size();
  OpenedCache cache(3 * one, std::chrono::minutes(10), [&] { return now; });
  const auto keys = SomeKeys();
  auto key = [](uint32_t uid) { return OpenedCache::Key{"bob", "INBOX", "1", uid}; };
  for (uint32_t uid = 1; uid <= 3; ++uid) cache.Put(key(uid), keys, Copy(std::string(1000, 'a')));
  ASSERT_NE(cache.Find(key(1), keys), nullptr);  // now the most recently used
  // The order of use is now 1, 3, 2, so adding 4 makes four copies against room for three, and 2
  // is dropped from the end.
  cache.Put(key(4), keys, Copy(std::string(1000, 'a')));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.bytes(), 3 * one);
  EXPECT_EQ(cache.Find(key(2), keys), nullptr) << "the least recently used went first";
  EXPECT_NE(cache.Find(key(1), keys), nullptr);
  cache.Put(key(5), keys, Copy(std::string(4000, 'a')));
  EXPECT_EQ(cache.Find(key(5), keys), nullptr) << "larger than the whole cache";
  // Eleven minutes against a limit of ten: the earlier finds of this copy did not renew its age.
  now += std::chrono::minutes(11);
  EXPECT_EQ(cache.Find(key(1), keys), nullptr) << "too old";
}

}  // namespace
}  // namespace corvane::app
