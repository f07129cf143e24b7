// Who signs: per sender address, how many checked messages verified, how many in a row since the
// last unsigned one, and when the last verified one was. A forger who cannot sign sends unsigned
// mail from the address instead; when a sender who always signed suddenly does not, the check
// says so. Kept in signers.json beside familiar.json, under the same rules (written in the
// background, see kept_file.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/kept_file.h"
#include "base/json.h"
#include "base/mutex.h"

namespace corvane::app {

inline constexpr int64_t kHabitAfter = 3;  // verified messages in a row that make a habit
inline constexpr int64_t kMaxSignerCount = 9999;
inline constexpr size_t kMaxSigners = 500;
inline constexpr size_t kSignersFileLimit = 4u << 20;

struct SignerRecord {
  int64_t verified = 0;  // verified messages checked in all
  int64_t streak = 0;    // verified in a row since the last unsigned one
  int64_t last = 0;      // when the last verified one was checked, nanoseconds since 1970
};

// One row as "/api/familiar" lists it: {"address", "verified", "streak", "last"}.
struct SigningSender {
  std::string address;
  SignerRecord record;
  json::value ToJSON() const;
};

class Signers : public KeptStore {
 public:
  Signers();                         // memory only
  explicit Signers(std::string path);  // backed by the file, read now
  ~Signers();

  void RecordVerified(std::string_view address, int64_t now);
  // Records an unsigned message; returns the record as it stood before when the sender had the
  // habit of signing (so the caller can warn), else none.
  std::optional<SignerRecord> RecordUnsigned(std::string_view address);
  // Most recently verified first.
  std::vector<SigningSender> All() const;
  void Forget(std::string_view address);

 private:
  void load();
  void TrimLocked() REQUIRES(mu_);
  std::pair<std::string, uint64_t> snapshot() const;

  std::map<std::string, SignerRecord> senders_ GUARDED_BY(mu_);  // by canonical address
};

// The process's store, loaded from the data folder on first use (memory only without one).
Signers& DefaultSigners();

// The "habit" signal's sentence.
std::string HabitSentence(std::string_view address, int64_t streak);

}  // namespace corvane::app
