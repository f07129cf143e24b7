// The opened copies of protected messages that the IMAP proxy's connections share. A mail program
// lists a mailbox again on every start and every sync, over a new connection each time; opening a
// message costs a whole fetch and a check with the network, so a copy is found again by what
// names a message for good: the login, the mailbox, its UIDVALIDITY and the UID (a message never
// changes under its UID while the UIDVALIDITY stays). A copy is served only under the keys that
// opened it: locking, unlocking again or another key empties the cache. It holds at most
// `max_bytes` (least recently used out first) and nothing older than `max_age`, since what the
// network says of the sender may change. Memory only: never a file or a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "base/mutex.h"
#include "net/imap_server_message.h"

namespace corvane::app {

class Keys;

// One protected message as the mail program is given it, answered item by item.
struct OpenedCopy {
  net::IMAPMessageView view;
  std::string outcome;
};

class OpenedCache {
 public:
  struct Key {
    std::string login;
    std::string mailbox;  // as the mail program selected it
    std::string uidvalidity;
    uint32_t uid = 0;
    bool operator<(const Key& o) const {
      return std::tie(login, mailbox, uidvalidity, uid) <
             std::tie(o.login, o.mailbox, o.uidvalidity, o.uid);
    }
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  OpenedCache(size_t max_bytes, std::chrono::seconds max_age, Clock clock = nullptr);
  OpenedCache(const OpenedCache&) = delete;
  OpenedCache& operator=(const OpenedCache&) = delete;

  // The copy of `key` opened under `keys` (the identity's current keys, null while locked), or
  // null. Keys other than those of the copies held empty the cache first.
  std::shared_ptr<const OpenedCopy> Find(const Key& key, const std::shared_ptr<const Keys>& keys);
  // Keeps `copy`, opened under `keys` (nothing is kept for none).
  void Put(const Key& key, const std::shared_ptr<const Keys>& keys,
           std::shared_ptr<const OpenedCopy> copy);
  void Clear();

  size_t bytes() const;
  size_t size() const;

 private:
  struct Entry {
    Key key;
    std::shared_ptr<const OpenedCopy> copy;
    std::chrono::steady_clock::time_point opened;
  };
  using List = std::list<Entry>;  // most recently used first

  // Empties the cache when `keys` are not those of the copies held; false for none.
  bool SameKeys(const std::shared_ptr<const Keys>& keys) REQUIRES(mu_);
  void ClearLocked() REQUIRES(mu_);
  void Drop(List::iterator it) REQUIRES(mu_);

  const size_t max_bytes_;
  const std::chrono::seconds max_age_;
  const Clock clock_;

  mutable Mutex mu_;
  std::weak_ptr<const Keys> keys_ GUARDED_BY(mu_);  // what every copy held was opened under
  List lru_ GUARDED_BY(mu_);
  std::map<Key, List::iterator> index_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::app
