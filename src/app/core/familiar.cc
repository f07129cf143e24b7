#include "app/core/familiar.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/core/data_dir.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

namespace corvane::app {
namespace {

constexpr char kFileName[] = "familiar.json";

// Highest count first; equal counts in ascending byte order, so the result does not depend on
// how the map happens to be laid out.
bool Higher(const std::pair<std::string, int64_t>& a, const std::pair<std::string, int64_t>& b) {
  if (a.second != b.second) return a.second > b.second;
  return a.first < b.first;
}

}  // namespace

json::value Sighting::ToJSON() const {
  json::object o;
  o["domain"] = domain;
  o["count"] = count;
  o["familiar"] = familiar;
  return o;
}

Familiar::Familiar() : KeptStore("", "familiar correspondents", kFamiliarFileLimit) {}

Familiar::Familiar(std::string path)
    : KeptStore(std::move(path), "familiar correspondents", kFamiliarFileLimit) {
  load();
  file_.SetSource([this] { return snapshot(); });
}

Familiar::~Familiar() { file_.Close(); }

void Familiar::load() {
  auto doc = file_.Load(IsJSONObject);
  if (!doc) return;
  // Only the constructor loads; the lock keeps the analysis whole.
  MutexLock lock(mu_);
  size_t skipped = 0;
  for (const auto& member : doc->as_object()) {
    const json::value& v = member.value();
    if (v.is_int64()) {
      counts_[std::string(member.key())] = v.as_int64();
    } else if (v.is_uint64() &&
               v.as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      counts_[std::string(member.key())] = static_cast<int64_t>(v.as_uint64());
    } else {
      ++skipped;
    }
  }
  // Saving would drop these entries, so the file goes aside first.
  if (skipped > 0) file_.SetAside(std::to_string(skipped) + " entries are not counts");
}

void Familiar::Record(std::string_view address, bool outgoing) {
  std::string d = DomainOf(address);
  if (d.empty() || d.find('.') == std::string::npos) return;
  {
    MutexLock lock(mu_);
    int64_t& count = counts_[d];
    const int64_t weight = outgoing ? kOutgoingWeight : kIncomingWeight;
    // Capped before adding, so that a huge count read from the file cannot overflow.
    count = count > kMaxCount - weight ? kMaxCount : count + weight;
    TrimLocked();
    ++changes_;
  }
  file_.Changed();
}

void Familiar::TrimLocked() {
  if (counts_.size() <= kMaxDomains) return;
  std::vector<std::pair<std::string, int64_t>> all(counts_.begin(), counts_.end());
  std::partial_sort(all.begin(), all.begin() + kMaxDomains, all.end(), Higher);
  all.resize(kMaxDomains);
  counts_ = std::map<std::string, int64_t>(std::make_move_iterator(all.begin()),
                                           std::make_move_iterator(all.end()));
}

std::vector<std::string> Familiar::Domains() const {
  std::vector<std::string> out;
  MutexLock lock(mu_);
  for (const auto& [domain, count] : counts_) {
    if (count > kFamiliarAbove) out.push_back(domain);  // the map is already in byte order
  }
  return out;
}

std::vector<Sighting> Familiar::All() const {
  std::vector<Sighting> out;
  {
    MutexLock lock(mu_);
    out.reserve(counts_.size());
    for (const auto& [domain, count] : counts_)
      out.push_back(Sighting{domain, count, count > kFamiliarAbove});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Sighting& a, const Sighting& b) { return a.count > b.count; });
  return out;
}

void Familiar::Forget(std::string_view domain) {
  const std::string d = ToLowerSimple(TrimSpace(domain));
  {
    MutexLock lock(mu_);
    if (counts_.erase(d) == 0) return;
    ++changes_;
  }
  file_.Changed();
}

std::pair<std::string, uint64_t> Familiar::snapshot() const {
  MutexLock lock(mu_);
  json::object o;
  o.reserve(counts_.size());
  for (const auto& [domain, count] : counts_) o[domain] = count;
  return {ToJSON(o), changes_};
}

std::unique_ptr<Familiar> LoadFamiliar() {
  auto path = DataPath(kFileName);
  if (!path) {
    LogWarning("no data folder: familiar correspondents are kept in memory only",
               {{"reason", path.error().text()}});
    return std::make_unique<Familiar>();
  }
  return std::make_unique<Familiar>(*path);
}

Familiar& DefaultFamiliar() {
  // Never destroyed: request and mail threads may still use it while the process exits.
  static Familiar* const kStore = LoadFamiliar().release();
  return *kStore;
}

std::string DomainOf(std::string_view address) {
  const std::string a = ToLowerSimple(TrimSpace(address));
  const size_t at = a.rfind('@');
  if (at == std::string::npos) return "";
  return a.substr(at + 1);
}

json::value SightingsJSON(const std::vector<Sighting>& sightings) {
  json::array list;
  list.reserve(sightings.size());
  for (const Sighting& s : sightings) list.push_back(s.ToJSON());
  return json::object{{"sightings", std::move(list)}};
}

}  // namespace corvane::app
