// Mailbox verification: a six-digit code mailed to a published address, and the gateway's
// MailboxProof once it comes back. Open codes live in memory.
//
//   POST /api/protect/verify   {"email", "address"} -> {"sent", "expires_in_minutes", "error"}
//                              {"email", "code"}    -> {"verified", "error"}
//   GET  /dev/codes?email=     {"found", "email", "code", "expires_nano"} (loopback; the caller
//                              checks the peer)
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/mutex.h"
#include "crypto/crypto.h"
#include "devnode/bindings.h"
#include "devnode/http_server.h"
#include "devnode/options.h"
#include "devnode/store.h"

namespace corvane::devnode {

class MailboxCodes {
 public:
  // All but `options` outlive this.
  MailboxCodes(const Options& options, const crypto::Ed25519Key& gateway, const Bindings& bindings,
               Store& store)
      : options_(options), gateway_(gateway), bindings_(bindings), store_(store) {}

  // Answers POST /api/protect/verify (`body` is an object).
  Response Verify(const json::value& body);
  // Answers GET /dev/codes.
  Response DevCode(const Request& r);

 private:
  struct Code {
    std::string code;
    std::string address;
    int64_t expires_ns = 0;
    int wrong = 0;
  };

  Response request(const std::string& email, const std::string& address);
  Response confirm(const std::string& email, const std::string& code);

  const Options options_;
  const crypto::Ed25519Key& gateway_;
  const Bindings& bindings_;
  Store& store_;

  Mutex mu_;
  std::map<std::string, Code> codes_ GUARDED_BY(mu_);  // e-mail -> its open code
};

}  // namespace corvane::devnode
