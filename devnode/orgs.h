// The organisations the node serves, from the --orgs file: their OrgDomain records signed by the
// gateway and, where the file asks, a VerifiedState under the development verification root.
//
//   GET /api/protect/org?domain=   {"found", "org"}
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"

namespace corvane::devnode {

class Orgs {
 public:
  struct Entry {
    json::value record;    // OrgDomain
    json::value verified;  // VerifiedState, or null
  };

  // None: a node without organisations.
  Orgs() = default;

  // The file: {"orgs": [{"domain", "name", "admin_pub", "recovery_pub", "days",
  // "verified": {"legal_name", "country", "reg_no"}}]} with keys as standard base64.
  static Result<Orgs> Load(const std::string& path, const crypto::Ed25519Key& gateway,
                           const DevKeys& keys);

  // The organisation of `domain` (lower case), or null.
  const Entry* Find(const std::string& domain) const;

  // Answers GET /api/protect/org.
  Response Get(const Request& r) const;

 private:
  std::map<std::string, Entry> by_domain_;
};

}  // namespace corvane::devnode
