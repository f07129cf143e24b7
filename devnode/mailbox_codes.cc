/*
 * Proves control of a mailbox in two steps behind one endpoint. The first compares the given
 * account address with the published binding, keeps a six-digit code under the normalised e-mail,
 * prints it, and mails it when an SMTP server is set. The second takes the code back, uses it up,
 * checks the binding again and stores a proof signed by the gateway. Both steps and the
 * development lookup share codes_ under mu_; binding reads, mailing and the proof write run with
 * that lock released.
 */
#include "devnode/mailbox_codes.h"

#include <cstdio>

#include "base/encoding.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "devnode/answers.h"
#include "devnode/smtp_mailer.h"
#include "devnode/viewer.h"
#include "protect/email.h"

namespace corvane::devnode {
namespace {

constexpr int kCodeMinutes = 30;
constexpr int64_t kCodeLifetime = kCodeMinutes * kNanosPerMinute;
constexpr int kMaxWrongCodes = 5;
// 365 days of 1440 minutes make 525,600 minutes, scaled to nanoseconds like the times it is added
// to.
constexpr int64_t kProofLifetime = 365 * 1440 * kNanosPerMinute;

}  // namespace

Response MailboxCodes::Verify(const json::value& body) {
  const json::object& o = body.as_object();
  const std::string email = protect::NormalizeEmail(MemberText(o, "email"));
  // The mere presence of "code" picks the second step, so an empty code counts as a wrong try on
  // an open entry and not as a request for a new one.
  if (FindFold(o, "code") != nullptr) return confirm(email, MemberText(o, "code"));
  return request(email, MemberText(o, "address"));
}

Response MailboxCodes::request(const std::string& email, const std::string& address) {
  json::object out;
  out["sent"] = false;
  if (!protect::ValidEmail(email)) {
    out["error"] = "that is not an e-mail address";
    return JSONAnswer(out, 400);
  }
  auto binding = bindings_.Published(email);
  if (!binding.ok()) return StoreFailedAnswer(binding.error());
  // The result has two layers: a failed read has already returned above, while an empty optional
  // means the read worked and found no binding.
  if (!*binding) {
    out["error"] = "no identity is published for " + email + "; publish it first";
    return JSONAnswer(out, 404);
  }
  const std::string published = AccountAddress(**binding);
  // Only the given address is trimmed and lower-cased; the published one is compared exactly as
  // AccountAddress returns it.
  if (published != ASCIILower(TrimSpace(address))) {
    out["error"] = "that account address is not the one published for " + email;
    return JSONAnswer(out, 409);
  }
  const std::string code = NewSixDigitCode();
  const int64_t expires = NowUnixNano() + kCodeLifetime;
  {
    MutexLock lock(mu_);
    for (auto it = codes_.begin(); it != codes_.end();) {  // drop codes nobody used in time
      // expires - kCodeLifetime is the time read above, so an entry goes once its expiry is at or
      // before that moment. erase returns the next iterator, which keeps the walk valid.
      it = it->second.expires_ns <= expires - kCodeLifetime ? codes_.erase(it) : std::next(it);
    }
    // A new request replaces the open code for this e-mail and sets its wrong count back to 0, so
    // only the latest code can be confirmed.
    codes_[email] = Code{code, published, expires, 0};
  }
  // A development node shows the code; a real gateway only mails it.
  std::printf("corvane-devnode: verification code for %s: %s (valid %d minutes)\n", email.c_str(),
              code.c_str(), kCodeMinutes);
  std::fflush(stdout);
  if (!options_.smtp.empty()) {
    MailMessage m;
    m.from = options_.mail_from;
    m.to = email;
    m.subject = "Your Corvane verification code";
    m.body = "Your Corvane verification code is " + code + ".\n\nIt is valid for " +
             std::to_string(kCodeMinutes) +
             " minutes.\n\nThis mail comes from a Corvane development node, which is for "
             "testing only.\n";
    // The code is already stored and printed by now, so a failed mail answers 502 but leaves the
    // code open for confirming.
    if (auto st = SendMail(options_.smtp, m); !st.ok()) {
      LogWarning("devnode: the verification mail could not be sent",
                 {{"email", email}, {"reason", st.error().text()}});
      out["error"] = "the verification mail could not be sent: " + st.error().text();
      return JSONAnswer(out, 502);
    }
  }
  out["sent"] = true;
  out["expires_in_minutes"] = kCodeMinutes;
  return JSONAnswer(out);
}

Response MailboxCodes::confirm(const std::string& email, const std::string& code) {
  json::object out;
  out["verified"] = false;
  const int64_t now = NowUnixNano();
  std::string address;
  {
    MutexLock lock(mu_);
    auto it = codes_.find(email);
    if (it == codes_.end()) {
      out["error"] = "no code is waiting for " + email + "; ask for a new one";
      return JSONAnswer(out, 404);
    }
    // Expired entries are swept only when a code is requested, so the expiry must be tested here
    // too. A code is already dead at the exact nanosecond of its expiry.
    if (now >= it->second.expires_ns) {
      codes_.erase(it);
      out["error"] = "the code has expired; ask for a new one";
      return JSONAnswer(out, 410);
    }
    // Constant-time comparison keeps the response time from telling how many leading digits were
    // right.
    if (!ConstantTimeEqual(AsBytes(code), AsBytes(it->second.code))) {
      // The count rises before the test: the first wrong code leaves 4 tries, the fourth leaves 1,
      // and the fifth erases the entry.
      if (++it->second.wrong >= kMaxWrongCodes) {
        codes_.erase(it);
        out["error"] = "too many wrong codes; ask for a new one";
      } else {
        // The agent shows this text as it stands: it is where a person learns what is left.
        const int left = kMaxWrongCodes - it->second.wrong;
        out["error"] = "that code is not right; check it and try again (" + std::to_string(left) +
                       (left == 1 ? " try left)" : " tries left)");
      }
      return JSONAnswer(out, 400);
    }
    address = it->second.address;
    // The code is spent before the binding check and the store write, so a failure in either needs
    // a new code. Erasing under the lock also lets just one of two simultaneous confirmations
    // through.
    codes_.erase(it);
  }
  // The binding may have changed since the code was sent; the proof is for the address that
  // received the code and is still published.
  auto binding = bindings_.Published(email);
  if (!binding.ok()) return StoreFailedAnswer(binding.error());
  if (!*binding || AccountAddress(**binding) != address) {
    out["error"] = "the identity of " + email + " changed since the code was sent; ask again";
    return JSONAnswer(out, 409);
  }
  protect::MailboxProof proof;
  proof.email = email;
  proof.address = address;
  proof.gateway_pub = gateway_.Public();
  proof.ts_nano = now;
  proof.expires_nano = now + kProofLifetime;
  proof.signature = gateway_.Sign(protect::ProofSignable(
      proof.email, proof.address, proof.gateway_pub, proof.ts_nano, proof.expires_nano));
  // The finished proof goes through its own check first, so one that fails is answered with 500
  // and not stored.
  if (auto st = proof.Verify(); !st.ok()) return ErrorResponse(500, st.error().text());
  Status st = store_.Run(
      [&](Txn& tx) { return tx.Put(kProofKind, "", email, ToJSON(proof.ToJSON()), now); });
  if (!st.ok()) return StoreFailedAnswer(st.error());
  LogInfo("devnode: mailbox confirmed", {{"email", email}});
  out["verified"] = true;
  return JSONAnswer(out);
}

Response MailboxCodes::DevCode(const Request& r) {
  const std::string email = protect::NormalizeEmail(r.Query("email"));
  MutexLock lock(mu_);
  auto it = codes_.find(email);
  if (it == codes_.end()) return NotFoundAnswer();
  json::object o;
  o["found"] = true;
  o["email"] = email;
  o["code"] = it->second.code;
  // Sent as text because present-day nanosecond counts exceed 2^53, beyond which a reader that
  // holds JSON numbers as doubles loses digits.
  o["expires_nano"] = std::to_string(it->second.expires_ns);
  return JSONAnswer(o);
}

}  // namespace corvane::devnode
