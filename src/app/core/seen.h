// Messages already checked, by what identifies one across deliveries: the attestation its
// signature names, else its Message-ID. A message checked again (a second delivery, the same
// message pasted twice, the watcher and the page both) is counted once by the stores that count
// messages, and its verdict says when it was first seen. Kept in seen.json beside signers.json,
// under the same rules (written in the background, see kept_file.h); the oldest entries go first
// beyond kMaxSeen.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/kept_file.h"
#include "base/mutex.h"

namespace corvane::app {

inline constexpr size_t kMaxSeen = 5000;
inline constexpr size_t kSeenFileLimit = 2u << 20;
inline constexpr size_t kMaxSeenKey = 1000;

class SeenMessages : public KeptStore {
 public:
  SeenMessages();                         // memory only
  explicit SeenMessages(std::string path);  // backed by the file, read now
  ~SeenMessages();

  // Notes `key` as seen at `now`; returns when it was first seen if it was seen before. An empty
  // or oversized key is never noted.
  std::optional<int64_t> Note(std::string_view key, int64_t now);
  void Forget(std::string_view key);
  size_t Size() const;

 private:
  void load();
  void TrimLocked() REQUIRES(mu_);
  std::pair<std::string, uint64_t> snapshot() const;

  std::map<std::string, int64_t> first_ GUARDED_BY(mu_);  // key -> first seen, ns since 1970
};

// The key of a message: "att:" and the attestation identifier when signed, else "mid:" and the
// Message-ID without its angle brackets, else empty.
std::string SeenKey(std::string_view attestation_id, std::string_view message_id);

// The process's store, loaded from the data folder on first use (memory only without one).
SeenMessages& DefaultSeen();

}  // namespace corvane::app
