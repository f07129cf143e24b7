#include "app/core/signers.h"

#include <algorithm>

#include "base/mutex.h"
#include "protect/email.h"

namespace corvane::app {
namespace {

constexpr char kFileName[] = "signers.json";

// A count from the file, clamped to what the store itself would ever write.
std::optional<int64_t> Count(const json::object& o, const char* key, int64_t max) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return std::clamp<int64_t>(v->as_int64(), 0, max);
  if (v->is_uint64()) return max;
  return std::nullopt;
}

int64_t Bump(int64_t n) { return n >= kMaxSignerCount ? kMaxSignerCount : n + 1; }

}  // namespace

json::value SigningSender::ToJSON() const {
  return json::object{{"address", address},
                      {"verified", record.verified},
                      {"streak", record.streak},
                      {"last", std::to_string(record.last)}};
}

Signers::Signers() : KeptStore("", "signing senders", kSignersFileLimit) {}

Signers::Signers(std::string path)
    : KeptStore(std::move(path), "signing senders", kSignersFileLimit) {
  load();
  file_.SetSource([this] { return snapshot(); });
}

Signers::~Signers() { file_.Close(); }

void Signers::load() {
  auto doc = file_.Load(IsJSONObject);
  if (!doc) return;
  // Only the constructor loads; the lock keeps the analysis whole.
  MutexLock lock(mu_);
  size_t skipped = 0;
  for (const auto& m : doc->as_object()) {
    const std::string address = protect::NormalizeEmail(m.key());
    if (!m.value().is_object() || !protect::ValidEmail(address)) {
      ++skipped;
      continue;
    }
    const json::object& o = m.value().as_object();
    auto verified = Count(o, "verified", kMaxSignerCount);
    auto streak = Count(o, "streak", kMaxSignerCount);
    int64_t last = 0;
    bool ok = verified && streak;
    if (const json::value* l = o.if_contains("last"); ok && l != nullptr) {
      auto t = ParseKeptNanos(*l);
      ok = t.has_value();
      if (ok) last = *t;
    }
    if (!ok) {
      ++skipped;
      continue;
    }
    senders_[address] = SignerRecord{*verified, std::min(*streak, *verified), last};
  }
  // Saving would drop what was skipped, so the file goes aside first.
  if (skipped > 0) file_.SetAside(std::to_string(skipped) + " entries are not signer records");
  TrimLocked();
}

void Signers::TrimLocked() {
  while (senders_.size() > kMaxSigners) {
    // The sender verified longest ago goes first.
    auto oldest = std::min_element(
        senders_.begin(), senders_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    senders_.erase(oldest);
  }
}

void Signers::RecordVerified(std::string_view address_in, int64_t now) {
  const std::string address = protect::NormalizeEmail(address_in);
  if (!protect::ValidEmail(address)) return;
  {
    MutexLock l(mu_);
    SignerRecord& r = senders_[address];
    r.verified = Bump(r.verified);
    r.streak = Bump(r.streak);
    r.last = std::max(r.last, now);
    TrimLocked();
    ++changes_;
  }
  file_.Changed();
}

std::optional<SignerRecord> Signers::RecordUnsigned(std::string_view address_in) {
  const std::string address = protect::NormalizeEmail(address_in);
  if (!protect::ValidEmail(address)) return std::nullopt;
  std::optional<SignerRecord> before;
  {
    MutexLock l(mu_);
    auto it = senders_.find(address);
    // Someone who never sent signed mail is not tracked at all.
    if (it == senders_.end()) return std::nullopt;
    if (it->second.streak >= kHabitAfter) before = it->second;
    if (it->second.streak == 0) return before;
    it->second.streak = 0;
    ++changes_;
  }
  file_.Changed();
  return before;
}

std::vector<SigningSender> Signers::All() const {
  std::vector<SigningSender> out;
  {
    MutexLock l(mu_);
    for (const auto& [a, r] : senders_) out.push_back(SigningSender{a, r});
  }
  std::stable_sort(out.begin(), out.end(), [](const SigningSender& a, const SigningSender& b) {
    return a.record.last > b.record.last;
  });
  return out;
}

void Signers::Forget(std::string_view address_in) {
  const std::string address = protect::NormalizeEmail(address_in);
  {
    MutexLock l(mu_);
    if (senders_.erase(address) == 0) return;
    ++changes_;
  }
  file_.Changed();
}

std::pair<std::string, uint64_t> Signers::snapshot() const {
  MutexLock l(mu_);
  json::object o;
  o.reserve(senders_.size());
  for (const auto& [a, r] : senders_) {
    o[a] = json::object{
        {"verified", r.verified}, {"streak", r.streak}, {"last", std::to_string(r.last)}};
  }
  return {ToJSON(o), changes_};
}

Signers& DefaultSigners() {
  // Never destroyed: request and mail threads may still use it while the process exits.
  static Signers* const kStore =
      new Signers(KeptPathOrEmpty(kFileName, "signing senders are kept in memory only"));
  return *kStore;
}

std::string HabitSentence(std::string_view address, int64_t streak) {
  return std::string(address) + " signed the last " + std::to_string(streak) +
         " messages you checked from them; this one is not signed. Be careful with links and "
         "requests in it.";
}

}  // namespace corvane::app
