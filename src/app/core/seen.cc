/*
 * Remembers when a message was first seen, so that a repeat can be recognised and dated. SeenKey
 * turns a message's identifiers into a key, and Note stores the first time for it or returns the
 * one already stored. Changes are made under mu_ and counted in changes_; file_ is told after the
 * lock is released and gets its content from snapshot, which takes the lock itself.
 */
#include "app/core/seen.h"

#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"

namespace corvane::app {
namespace {

constexpr char kFileName[] = "seen.json";

}  // namespace

std::string SeenKey(std::string_view attestation_id, std::string_view message_id) {
  // The attestation identifier is compared without regard to case, while a Message-ID keeps its
  // case.
  if (!attestation_id.empty()) return "att:" + ASCIILower(std::string(attestation_id));
  std::string id(TrimSpace(message_id));
  // Trimmed before and after, so " <x@y> " and "x@y" both give "mid:x@y", and "<>" gives no key.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  id = std::string(TrimSpace(id));
  if (id.empty()) return "";
  return "mid:" + id;
}

SeenMessages::SeenMessages() : KeptStore("", "checked messages", kSeenFileLimit) {}

SeenMessages::SeenMessages(std::string path)
    : KeptStore(std::move(path), "checked messages", kSeenFileLimit) {
  load();
  file_.SetSource([this] { return snapshot(); });
}

// Closed here because the source reads first_, which is destroyed before the base class that holds
// file_.
SeenMessages::~SeenMessages() { file_.Close(); }

void SeenMessages::load() {
  auto doc = file_.Load(IsJSONObject);
  if (!doc) return;
  // Only the constructor loads; the lock keeps the analysis whole.
  MutexLock lock(mu_);
  size_t skipped = 0;
  for (const auto& m : doc->as_object()) {
    auto t = ParseKeptNanos(m.value());
    if (!t || m.key().empty() || m.key().size() > kMaxSeenKey) {
      ++skipped;
      continue;
    }
    first_[std::string(m.key())] = *t;
  }
  // The next save writes only what was loaded, so the file is set aside before the skipped entries
  // would be lost.
  if (skipped > 0) file_.SetAside(std::to_string(skipped) + " entries are not checked messages");
  TrimLocked();
}

void SeenMessages::TrimLocked() {
  while (first_.size() > kMaxSeen) {
    auto oldest = std::min_element(first_.begin(), first_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    first_.erase(oldest);
  }
}

std::optional<int64_t> SeenMessages::Note(std::string_view key, int64_t now) {
  if (key.empty() || key.size() > kMaxSeenKey) return std::nullopt;
  {
    MutexLock l(mu_);
    // emplace leaves an existing entry alone, so a repeat neither moves the first time nor causes
    // a write.
    auto [it, fresh] = first_.emplace(std::string(key), now);
    if (!fresh) return it->second;
    TrimLocked();
    ++changes_;
  }
  file_.Changed();
  return std::nullopt;
}

void SeenMessages::Forget(std::string_view key) {
  {
    MutexLock l(mu_);
    if (first_.erase(std::string(key)) == 0) return;
    ++changes_;
  }
  file_.Changed();
}

size_t SeenMessages::Size() const {
  MutexLock l(mu_);
  return first_.size();
}

// The text and the change count are taken under one lock, so the count belongs to exactly this
// content.
std::pair<std::string, uint64_t> SeenMessages::snapshot() const {
  MutexLock l(mu_);
  json::object o;
  o.reserve(first_.size());
  for (const auto& [k, t] : first_) o[k] = std::to_string(t);
  return {ToJSON(o), changes_};
}

SeenMessages& DefaultSeen() {
  // Never destroyed: request and mail threads may still use it while the process exits.
  static SeenMessages* const kStore = new SeenMessages(
      KeptPathOrEmpty(kFileName, "checked messages are remembered in memory only"));
  return *kStore;
}

}  // namespace corvane::app
