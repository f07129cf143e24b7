// The familiar-correspondent store: how often the user exchanged mail with each mail domain, so
// that the lookalike test knows which domains a sender might imitate. Persisted as familiar.json
// in the data folder, one JSON object of domain to count (written in the background, see
// kept_file.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/kept_file.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace corvane::app {

inline constexpr int64_t kOutgoingWeight = 3;  // a recipient of a message the user protects
inline constexpr int64_t kIncomingWeight = 1;  // the sender of a checked message
inline constexpr int64_t kFamiliarAbove = 2;   // familiar when the count is greater than this
inline constexpr int64_t kMaxCount = 9999;
inline constexpr size_t kMaxDomains = 500;
inline constexpr size_t kFamiliarFileLimit = 16u << 20;

// One row of the store as shown to the user.
struct Sighting {
  std::string domain;
  int64_t count = 0;
  bool familiar = false;
  // {"domain", "count", "familiar"}, in this order.
  json::value ToJSON() const;
  bool operator==(const Sighting&) const = default;
};

class Familiar : public KeptStore {
 public:
  // Kept in memory only; nothing is ever saved.
  Familiar();
  // Backed by `path` (the full path of familiar.json), read now. A missing file is an empty
  // store. A file that cannot be read or decoded is logged and left alone: the store starts
  // empty in memory, and at its first change the unreadable file is moved to path + ".bad"
  // before the new one is written, so the user's data is never silently lost.
  explicit Familiar(std::string path);
  ~Familiar();  // writes what is pending

  // Counts the domain of `address` (3 when outgoing, else 1, at most 9999); the file follows
  // within kKeptFileDelay. An address whose domain is empty or has no "." is ignored.
  void Record(std::string_view address, bool outgoing);
  // The familiar domains, in ascending byte order.
  std::vector<std::string> Domains() const;
  // Every stored domain, highest count first (equal counts by domain).
  std::vector<Sighting> All() const;
  // Removes the domain (trimmed, lower-cased); the file follows when it was there.
  void Forget(std::string_view domain);

  const std::string& path() const { return file_.path(); }

 private:
  void load();
  void TrimLocked() REQUIRES(mu_);
  std::pair<std::string, uint64_t> snapshot() const;

  std::map<std::string, int64_t> counts_ GUARDED_BY(mu_);
};

// A store backed by familiar.json in the data folder; in memory only when the folder cannot
// be had.
std::unique_ptr<Familiar> LoadFamiliar();

// The process's store, loaded from the data folder on first use. Until the application core
// owns the store, the routes and pipelines share this one.
Familiar& DefaultFamiliar();

// The address trimmed and lower-cased, then the text after its last "@"; empty without "@".
std::string DomainOf(std::string_view address);

// {"sightings": [...]}.
json::value SightingsJSON(const std::vector<Sighting>& sightings);

// The "/api/familiar" route: GET lists the store; a POST {"forget": domain} forgets the domain
// (when not empty) and lists the store after it. Without a store every request answers an empty
// list. `C` is the server's Call (a template so that this library does not link the server).
template <typename C>
Result<json::value> HandleFamiliar(Familiar* store, C& call) {
  if (store == nullptr) return SightingsJSON({});
  if (call.method() != "GET") {
    auto req = call.Decode();
    if (!req) return req.error();
    auto forget = GetString(*req, "forget", /*fold=*/true);
    if (!forget) return forget.error();
    if (!forget->empty()) store->Forget(*forget);
  }
  return SightingsJSON(store->All());
}

// The same route with the senders who sign beside the domains: the answer gains "signers", and
// a POST {"forget_signer": address} forgets one sender.
template <typename C, typename S>
Result<json::value> HandleFamiliar(Familiar* store, S* signers, C& call) {
  std::string forget_signer;
  if (call.method() != "GET") {
    auto req = call.Decode();
    if (!req) return req.error();
    auto forget = GetString(*req, "forget", /*fold=*/true);
    if (!forget) return forget.error();
    auto signer = GetString(*req, "forget_signer", /*fold=*/true);
    if (!signer) return signer.error();
    if (store != nullptr && !forget->empty()) store->Forget(*forget);
    forget_signer = *signer;
  }
  json::value out = SightingsJSON(store != nullptr ? store->All() : std::vector<Sighting>{});
  if (signers == nullptr) return out;
  if (!forget_signer.empty()) signers->Forget(forget_signer);
  json::array list;
  for (const auto& s : signers->All()) list.push_back(s.ToJSON());
  out.as_object()["signers"] = std::move(list);
  return out;
}

}  // namespace corvane::app
