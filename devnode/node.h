// The development node: the node service's endpoints on top of the store, and the development
// network it plays (a gateway, a checkpoint node and the validators, with development keys).
//
// Every record posted is checked with the agent's own record code and refused with the check's
// text when it fails. Loopback-only "/dev/..." endpoints expose what tests need: the mailed
// verification codes, fault switches, a forced epoch close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/options.h"
#include "devnode/pairing.h"
#include "devnode/secure.h"
#include "devnode/store.h"
#include "devnode/viewer.h"

namespace corvane::devnode {

// Switches that make the node misbehave on purpose, set through POST /dev/faults.
struct Faults {
  int busy = 0;                // answer this many POSTs with 503
  std::string busy_path;       // only POSTs to this path (empty: any /api/ POST)
  int html_errors = 0;         // answer this many /api/ requests with 502 and an HTML page
  bool refuse_v3 = false;      // refuse attestations that carry recipient hashes
  int delay_ms = 0;            // hold every /api/ answer this long
  bool drop_gateways = false;  // serve empty gateway lists
  bool bad_gateways = false;   // add forged entries to "more_gateways"
  bool forged_votes = false;   // served anchors: every vote signed by a key outside the validators
  bool few_votes = false;      // served anchors: only the first two votes

  json::value ToJSON() const;
};

class Node {
 public:
  // `keys`: the development validators (and root); `data_dir` empty for a throw-away run.
  static Result<std::unique_ptr<Node>> New(const Options& options, const std::string& data_dir,
                                           DevKeys keys, std::unique_ptr<Store> store);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Answers one request; never throws for bad input.
  Response Handle(const Request& request);

  // Anchors every record not yet anchored in a new epoch; returns how many. Serialised.
  Result<size_t> CloseEpoch();
  // Closes an epoch every --epoch-seconds on a thread of its own, until StopEpochs.
  void StartEpochs();
  void StopEpochs();

  const crypto::Ed25519Key& GatewayKey() const { return gateway_; }

 private:
  struct Code {
    std::string code;
    std::string address;
    int64_t expires_ns = 0;
    int wrong = 0;
  };
  struct Org {
    json::value record;    // OrgDomain
    json::value verified;  // VerifiedState, or null
  };

  Node(const Options& options, DevKeys keys, crypto::Ed25519Key gateway,
       crypto::Ed25519Key checkpoint, std::unique_ptr<Store> store);

  Status signGatewayAuthorisations();
  Status loadOrgs(const std::string& path);

  Response version() const;
  Response publish(const json::value& body);
  Response identity(const Request& r);
  Response verify(const json::value& body);
  Response verifyRequest(const std::string& email, const std::string& address);
  Response verifyConfirm(const std::string& email, const std::string& code);
  Response attest(const json::value& body);
  Response attestation(const Request& r);
  Response anchor(const Request& r);
  Response gateways();
  Response org(const Request& r);
  Response escrow(const json::value& body);
  Response device(const json::value& body, bool revoke);
  Response devEndpoint(const Request& r);
  std::optional<std::string> publishedAddress(const std::string& email);

  const Options options_;
  const DevKeys keys_;
  const crypto::Ed25519Key gateway_;
  const crypto::Ed25519Key checkpoint_;
  std::unique_ptr<Store> store_;
  const crypto::SHA512Hasher hasher_;
  json::array gateway_auths_;        // set once in New
  json::array forged_auths_;         // set once in New
  std::map<std::string, Org> orgs_;  // domain -> records; set once in New

  std::mutex codes_mu_;
  std::map<std::string, Code> codes_;  // e-mail -> its open code; guarded by codes_mu_

  std::mutex faults_mu_;
  Faults faults_;  // guarded by faults_mu_

  Pairing pairing_;  // has its own lock

  std::unique_ptr<SecureLinks> secure_;  // set once in New
  std::unique_ptr<Viewer> viewer_;       // set once in New; uses secure_ and store_

  // Attestations are written in groups: whoever is first in the queue commits every waiting
  // record in one transaction, so concurrent posts share one sync to disk.
  struct Write {
    std::string id;
    std::string body;
    int64_t now = 0;
    bool done = false;
    Status status;
  };
  Status storeAttestation(const std::string& id, const std::string& body, int64_t now);
  std::mutex writes_mu_;
  std::condition_variable writes_cv_;
  std::deque<Write*> writes_;  // guarded by writes_mu_

  std::mutex epoch_mu_;  // serialises CloseEpoch

  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stopping_ = false;  // guarded by run_mu_
  std::thread epoch_thread_;
};

}  // namespace corvane::devnode
