#include "devnode/pairing.h"

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "protect/email.h"
#include "protect/hash.h"

namespace corvane::devnode {
namespace {

constexpr int64_t kRequestLifetime = 3600 * kNanosPerSecond;
constexpr int64_t kClockSlack = 600 * kNanosPerSecond;  // signed requests must be this recent
constexpr size_t kMaxOpenRequests = 10000;
constexpr size_t kMaxNameBytes = 60;

Response JSON200(const json::value& v) {
  Response r;
  r.body = ToJSON(v);
  return r;
}

Response Refusal(int status, const std::string& text) { return ErrorResponse(status, text); }

std::string IDOf(const json::value& body) {
  auto s = GetString(body.as_object(), "id", /*fold=*/true);
  return s.ok() ? *s : std::string();
}

}  // namespace

void Pairing::PruneLocked(int64_t now) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    it = now - it->second.created > kRequestLifetime ? requests_.erase(it) : std::next(it);
  }
}

Result<std::string> Pairing::CheckSigned(const protect::PairSigned& s, const Bytes& signable,
                                         int64_t now) const {
  if (s.account_pub.size() != crypto::kEd25519PublicSize) {
    return Error("the signed request carries no account key");
  }
  const std::string account = ASCIILower(s.account);
  if (HexEncode(protect::HashKey(s.account_pub)) != account) {
    return Error("the account address is not the hash of its key");
  }
  if (s.ts_nano < now - kClockSlack || s.ts_nano > now + kClockSlack) {
    return Error("the signed request is too old or from the future; check this computer's clock");
  }
  if (!crypto::Verify(signable, s.signature, s.account_pub)) {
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
  return Refusal(404, "no such endpoint: /api/protect/pair/" + what);
}

Response Pairing::request(const json::value& body, int64_t now) {
  auto r = protect::PairRequest::FromJSON(body);
  if (!r.ok()) return Refusal(400, r.error().text());
  if (!r->id.empty() || !r->nonce.empty() || !r->reveal.empty() || r->closed) {
    return Refusal(400, "a new pairing request carries no id, nonce or reveal");
  }
  if (!protect::ValidEmail(r->email) || r->email != protect::NormalizeEmail(r->email)) {
    return Refusal(400, "the pairing request has an invalid e-mail address");
  }
  if (r->ed_pub.size() != 32 || r->enc_pub.size() != 32 || r->commit.size() != 32) {
    return Refusal(400, "the pairing request's keys or commitment have the wrong length");
  }
  if (r->name.size() > kMaxNameBytes) return Refusal(400, "the device name is too long");
  const std::string account = ASCIILower(r->account);
  auto published = published_(r->email);
  if (!published || *published != account) {
    return Refusal(404, "no Corvane account " + account + " is published for " + r->email);
  }
  r->account = account;
  r->id = HexEncode(crypto::RandomOrDie(16, "no randomness for a pairing request"));
  r->created = now;
  MutexLock lock(mu_);
  PruneLocked(now);
  if (requests_.size() >= kMaxOpenRequests) {
    return Refusal(503, "too many open pairing requests; try again later");
  }
  requests_[r->id] = *r;
  json::object o;
  o["id"] = r->id;
  return JSON200(o);
}

Response Pairing::status(const json::value& body, int64_t now) {
  const std::string id = IDOf(body);
  MutexLock lock(mu_);
  PruneLocked(now);
  auto it = requests_.find(id);
  if (id.empty() || it == requests_.end()) {
    protect::PairRequest unknown;  // an empty id: no such request
    return JSON200(unknown.ToJSON());
  }
  return JSON200(it->second.ToJSON());
}

Response Pairing::reveal(const json::value& body, int64_t now) {
  const std::string id = IDOf(body);
  auto r = GetBase64(body.as_object(), "reveal", /*fold=*/true);
  if (!r.ok()) return Refusal(400, r.error().text());
  MutexLock lock(mu_);
  PruneLocked(now);
  auto it = requests_.find(id);
  if (id.empty() || it == requests_.end()) return Refusal(404, "no such pairing request");
  protect::PairRequest& req = it->second;
  if (req.closed) return Refusal(409, "the pairing request is closed");
  if (!req.reveal.empty()) return Refusal(409, "already revealed");
  if (req.nonce.empty()) return Refusal(409, "no computer of the account has answered yet");
  if (protect::PairCommit(req.account, req.ed_pub, req.enc_pub, *r) != req.commit) {
    return Refusal(400, "the reveal does not match the request's commitment");
  }
  req.reveal = *r;
  return JSON200(json::object{});
}

Response Pairing::pending(const json::value& body, int64_t now) {
  auto s = protect::PairSigned::FromJSON(body);
  if (!s.ok()) return Refusal(400, s.error().text());
  auto account = CheckSigned(*s, protect::PairListSignable(s->account, s->ts_nano), now);
  if (!account.ok()) return Refusal(403, account.error().text());
  json::array list;
  MutexLock lock(mu_);
  PruneLocked(now);
  for (const auto& [id, req] : requests_) {
    if (req.account == *account && !req.closed) list.push_back(req.ToJSON());
  }
  json::object o;
  o["requests"] = std::move(list);
  return JSON200(o);
}

Response Pairing::answer(const json::value& body, int64_t now) {
  auto s = protect::PairSigned::FromJSON(body);
  if (!s.ok()) return Refusal(400, s.error().text());
  if (s->nonce.size() != 32) return Refusal(400, "the answer's nonce must be 32 bytes");
  auto account =
      CheckSigned(*s, protect::PairNonceSignable(s->account, s->id, s->nonce, s->ts_nano), now);
  if (!account.ok()) return Refusal(403, account.error().text());
  MutexLock lock(mu_);
  PruneLocked(now);
  auto it = requests_.find(s->id);
  if (it == requests_.end() || it->second.account != *account) {
    return Refusal(404, "no such pairing request for this account");
  }
  protect::PairRequest& req = it->second;
  if (req.closed) return Refusal(409, "the pairing request is closed");
  // The first computer to answer holds the request; answering again with the same nonce is fine.
  if (!req.nonce.empty() && req.nonce != s->nonce) {
    return Refusal(409, "another computer of this account has answered this request");
  }
  req.nonce = s->nonce;
  return JSON200(json::object{});
}

Response Pairing::close(const json::value& body, int64_t now) {
  auto s = protect::PairSigned::FromJSON(body);
  if (!s.ok()) return Refusal(400, s.error().text());
  auto account = CheckSigned(*s, protect::PairCloseSignable(s->account, s->id, s->ts_nano), now);
  if (!account.ok()) return Refusal(403, account.error().text());
  MutexLock lock(mu_);
  auto it = requests_.find(s->id);
  if (it == requests_.end() || it->second.account != *account) {
    return Refusal(404, "no such pairing request for this account");
  }
  it->second.closed = true;
  return JSON200(json::object{{"ok", true}});
}

}  // namespace corvane::devnode
