// The node's side of device linking: open pairing requests of new devices, answered by a computer
// that holds the account key (signed requests), revealed by the device. Requests live in memory
// for an hour; a restart forgets them, and both sides then start again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "devnode/http_server.h"
#include "protect/pairing.h"

namespace corvane::devnode {

class Pairing {
 public:
  // `published`: the account address published for an e-mail address, if any.
  using PublishedAddress = std::function<std::optional<std::string>(const std::string& email)>;

  explicit Pairing(PublishedAddress published) : published_(std::move(published)) {}

  // The endpoints "/api/protect/pair/<what>" for what in request, status, reveal, pending,
  // answer, close; `body` is a JSON object.
  Response Handle(const std::string& what, const json::value& body, int64_t now_ns);

 private:
  Response request(const json::value& body, int64_t now);
  Response status(const json::value& body, int64_t now);
  Response reveal(const json::value& body, int64_t now);
  Response pending(const json::value& body, int64_t now);
  Response answer(const json::value& body, int64_t now);
  Response close(const json::value& body, int64_t now);

  // Checks a signed request of the account computer: its key, its signature over `signable`,
  // its time, and that the key is the one published for the account. Returns the account
  // address lower-cased.
  Result<std::string> CheckSigned(const protect::PairSigned& s, const Bytes& signable,
                                  int64_t now) const;
  void PruneLocked(int64_t now) REQUIRES(mu_);

  const PublishedAddress published_;
  Mutex mu_;
  std::map<std::string, protect::PairRequest> requests_ GUARDED_BY(mu_);  // by id
};

}  // namespace corvane::devnode
