#include "app/core/familiar.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "app/core/data_dir.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"

namespace corvane::app {
namespace {

constexpr char kFileName[] = "familiar.json";
constexpr char kAsideSuffix[] = ".bad";

// Highest count first; equal counts in ascending byte order, so the result does not depend on
// how the map happens to be laid out.
bool higher(const std::pair<std::string, int64_t>& a, const std::pair<std::string, int64_t>& b) {
  if (a.second != b.second) return a.second > b.second;
  return a.first < b.first;
}

}  // namespace

json::value Sighting::ToJSON() const {
  json::object o;
  o["domain"] = Domain;
  o["count"] = Count;
  o["familiar"] = Familiar;
  return o;
}

Familiar::Familiar() = default;

Familiar::Familiar(std::string path) : path_(std::move(path)) { load(); }

void Familiar::load() {
  if (path_.empty()) return;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return;  // nothing recorded yet

  auto unreadable = [&](const std::string& reason) {
    LogWarning("familiar correspondents could not be read; starting empty, the file is kept",
               {{"path", path_}, {"reason", reason}});
    set_aside_ = true;
  };
  auto text = ReadFile(path_, kFamiliarFileLimit);
  if (!text) return unreadable(text.error().text());
  auto doc = ParseJSON(*text);
  if (!doc) return unreadable(doc.error().text());
  if (!doc->is_object()) return unreadable("not a JSON object");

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
  if (skipped > 0) {
    // Saving would drop these entries, so the file is kept aside as well.
    LogWarning("familiar correspondents: entries that are not counts were skipped",
               {{"path", path_}, {"skipped", std::to_string(skipped)}});
    set_aside_ = true;
  }
}

void Familiar::Record(std::string_view address, bool outgoing) {
  std::string d = DomainOf(address);
  if (d.empty() || d.find('.') == std::string::npos) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t& count = counts_[d];
    const int64_t weight = outgoing ? kOutgoingWeight : kIncomingWeight;
    // Capped before adding, so that a huge count read from the file cannot overflow.
    count = count > kMaxCount - weight ? kMaxCount : count + weight;
    trimLocked();
    ++changes_;
  }
  save();
}

void Familiar::trimLocked() {
  if (counts_.size() <= kMaxDomains) return;
  std::vector<std::pair<std::string, int64_t>> all(counts_.begin(), counts_.end());
  std::partial_sort(all.begin(), all.begin() + kMaxDomains, all.end(), higher);
  all.resize(kMaxDomains);
  counts_ = std::map<std::string, int64_t>(std::make_move_iterator(all.begin()),
                                           std::make_move_iterator(all.end()));
}

std::vector<std::string> Familiar::Domains() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [domain, count] : counts_) {
    if (count > kFamiliarAbove) out.push_back(domain);  // the map is already in byte order
  }
  return out;
}

std::vector<Sighting> Familiar::All() const {
  std::vector<Sighting> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.reserve(counts_.size());
    for (const auto& [domain, count] : counts_)
      out.push_back(Sighting{domain, count, count > kFamiliarAbove});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Sighting& a, const Sighting& b) { return a.Count > b.Count; });
  return out;
}

void Familiar::Forget(std::string_view domain) {
  const std::string d = ToLowerSimple(TrimSpace(domain));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (counts_.erase(d) == 0) return;
    ++changes_;
  }
  save();
}

void Familiar::save() {
  if (path_.empty()) return;
  std::string bytes;
  uint64_t snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    json::object o;
    o.reserve(counts_.size());
    for (const auto& [domain, count] : counts_) o[domain] = count;
    bytes = ToJSON(o);
    snapshot = changes_;
  }

  std::lock_guard<std::mutex> lock(file_mu_);
  if (snapshot <= written_) return;  // a later state is already on disk
  if (set_aside_) {
    const std::string aside = path_ + kAsideSuffix;
    if (std::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      LogWarning("familiar correspondents not saved: the unreadable file could not be moved aside",
                 {{"path", path_}, {"reason", std::strerror(errno)}});
      return;
    }
    LogWarning("familiar correspondents: the unreadable file was moved aside", {{"path", aside}});
    set_aside_ = false;
  }
  if (auto st = WriteFileAtomic(path_, bytes); !st) {
    LogWarning("familiar correspondents not saved", {{"reason", st.error().text()}});
    return;
  }
  written_ = snapshot;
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
  static Familiar* const store = LoadFamiliar().release();
  return *store;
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
