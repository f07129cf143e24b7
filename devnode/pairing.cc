#include "devnode/pairing.h"

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "protect/email.h"
#include "protect/hash.h"

namespace corvane::devnode {
namespace {

constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kRequestLifetime = 3600 * kSecond;
constexpr int64_t kClockSlack = 600 * kSecond;  // signed requests must be this recent
constexpr size_t kMaxOpenRequests = 10000;
constexpr size_t kMaxNameBytes = 60;

Response json200(const json::value& v) {
  Response r;
  r.body = ToJSON(v);
  return r;
}

Response refusal(int status, const std::string& text) { return ErrorResponse(status, text); }

std::string idOf(const json::value& body) {
  auto s = GetString(body.as_object(), "id", /*fold=*/true);
  return s.ok() ? *s : std::string();
}

}  // namespace

void Pairing::pruneLocked(int64_t now) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    it = now - it->second.Created > kRequestLifetime ? requests_.erase(it) : std::next(it);
  }
}

Result<std::string> Pairing::checkSigned(const protect::PairSigned& s, const Bytes& signable,
                                         int64_t now) const {
  if (s.AccountPub.size() != crypto::kEd25519PublicSize) {
    return Error("the signed request carries no account key");
  }
  const std::string account = ASCIILower(s.Account);
  if (HexEncode(protect::HashKey(s.AccountPub)) != account) {
    return Error("the account address is not the hash of its key");
  }
  if (s.TsNano < now - kClockSlack || s.TsNano > now + kClockSlack) {
    return Error("the signed request is too old or from the future; check this computer's clock");
  }
  if (!crypto::Verify(signable, s.Signature, s.AccountPub)) {
    return Error("the signed request's signature does not verify");
  }
  return account;
}

Response Pairing::Handle(const std::string& what, const json::value& body, int64_t now) {
  if (what == "request") return request(body, now);
  if (what == "status") return status(body, now);
  if (what == "reveal") return reveal(body, now);
  if (what == "pending") return pending(body, now);
  if (what == "answer") return answer(body, now);
  if (what == "close") return close(body, now);
  return refusal(404, "no such endpoint: /api/protect/pair/" + what);
}

Response Pairing::request(const json::value& body, int64_t now) {
  auto r = protect::PairRequest::FromJSON(body);
  if (!r.ok()) return refusal(400, r.error().text());
  if (!r->ID.empty() || !r->Nonce.empty() || !r->Reveal.empty() || r->Closed) {
    return refusal(400, "a new pairing request carries no id, nonce or reveal");
  }
  if (!protect::ValidEmail(r->Email) || r->Email != protect::NormalizeEmail(r->Email)) {
    return refusal(400, "the pairing request has an invalid e-mail address");
  }
  if (r->EdPub.size() != 32 || r->EncPub.size() != 32 || r->Commit.size() != 32) {
    return refusal(400, "the pairing request's keys or commitment have the wrong length");
  }
  if (r->Name.size() > kMaxNameBytes) return refusal(400, "the device name is too long");
  const std::string account = ASCIILower(r->Account);
  auto published = published_(r->Email);
  if (!published || *published != account) {
    return refusal(404, "no Corvane account " + account + " is published for " + r->Email);
  }
  r->Account = account;
  r->ID = HexEncode(crypto::RandomOrDie(16, "no randomness for a pairing request"));
  r->Created = now;
  MutexLock lock(mu_);
  pruneLocked(now);
  if (requests_.size() >= kMaxOpenRequests) {
    return refusal(503, "too many open pairing requests; try again later");
  }
  requests_[r->ID] = *r;
  json::object o;
  o["id"] = r->ID;
  return json200(o);
}

Response Pairing::status(const json::value& body, int64_t now) {
  const std::string id = idOf(body);
  MutexLock lock(mu_);
  pruneLocked(now);
  auto it = requests_.find(id);
  if (id.empty() || it == requests_.end()) {
    protect::PairRequest unknown;  // an empty id: no such request
    return json200(unknown.ToJSON());
  }
  return json200(it->second.ToJSON());
}

Response Pairing::reveal(const json::value& body, int64_t now) {
  const std::string id = idOf(body);
  auto r = GetBase64(body.as_object(), "reveal", /*fold=*/true);
  if (!r.ok()) return refusal(400, r.error().text());
  MutexLock lock(mu_);
  pruneLocked(now);
  auto it = requests_.find(id);
  if (id.empty() || it == requests_.end()) return refusal(404, "no such pairing request");
  protect::PairRequest& req = it->second;
  if (req.Closed) return refusal(409, "the pairing request is closed");
  if (!req.Reveal.empty()) return refusal(409, "already revealed");
  if (req.Nonce.empty()) return refusal(409, "no computer of the account has answered yet");
  if (protect::PairCommit(req.Account, req.EdPub, req.EncPub, *r) != req.Commit) {
    return refusal(400, "the reveal does not match the request's commitment");
  }
  req.Reveal = *r;
  return json200(json::object{});
}

Response Pairing::pending(const json::value& body, int64_t now) {
  auto s = protect::PairSigned::FromJSON(body);
  if (!s.ok()) return refusal(400, s.error().text());
  auto account = checkSigned(*s, protect::PairListSignable(s->Account, s->TsNano), now);
  if (!account.ok()) return refusal(403, account.error().text());
  json::array list;
  MutexLock lock(mu_);
  pruneLocked(now);
  for (const auto& [id, req] : requests_) {
    if (req.Account == *account && !req.Closed) list.push_back(req.ToJSON());
  }
  json::object o;
  o["requests"] = std::move(list);
  return json200(o);
}

Response Pairing::answer(const json::value& body, int64_t now) {
  auto s = protect::PairSigned::FromJSON(body);
  if (!s.ok()) return refusal(400, s.error().text());
  if (s->Nonce.size() != 32) return refusal(400, "the answer's nonce must be 32 bytes");
  auto account =
      checkSigned(*s, protect::PairNonceSignable(s->Account, s->ID, s->Nonce, s->TsNano), now);
  if (!account.ok()) return refusal(403, account.error().text());
  MutexLock lock(mu_);
  pruneLocked(now);
  auto it = requests_.find(s->ID);
  if (it == requests_.end() || it->second.Account != *account) {
    return refusal(404, "no such pairing request for this account");
  }
  protect::PairRequest& req = it->second;
  if (req.Closed) return refusal(409, "the pairing request is closed");
  // The first computer to answer holds the request; answering again with the same nonce is fine.
  if (!req.Nonce.empty() && req.Nonce != s->Nonce) {
    return refusal(409, "another computer of this account has answered this request");
  }
  req.Nonce = s->Nonce;
  return json200(json::object{});
}

Response Pairing::close(const json::value& body, int64_t now) {
  auto s = protect::PairSigned::FromJSON(body);
  if (!s.ok()) return refusal(400, s.error().text());
  auto account = checkSigned(*s, protect::PairCloseSignable(s->Account, s->ID, s->TsNano), now);
  if (!account.ok()) return refusal(403, account.error().text());
  MutexLock lock(mu_);
  auto it = requests_.find(s->ID);
  if (it == requests_.end() || it->second.Account != *account) {
    return refusal(404, "no such pairing request for this account");
  }
  it->second.Closed = true;
  return json200(json::object{{"ok", true}});
}

}  // namespace corvane::devnode
