// The development node: the node service's endpoints on top of the store, and the development
// network it plays (a gateway, a checkpoint node and the validators, with development keys).
//
// Every record posted is checked with the agent's own record code and refused with the check's
// text when it fails. Loopback-only "/dev/..." endpoints expose what tests need: the mailed
// verification codes, fault switches, a forced epoch close.
//
// This class routes and composes; each family of endpoints is a class of its own over the one
// store: Bindings (identities), MailboxCodes, Attestations, Epochs, Orgs, Pairing, SecureLinks,
// Viewer, and FaultSwitches.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "devnode/attestations.h"
#include "devnode/bindings.h"
#include "devnode/dev_keys.h"
#include "devnode/epochs.h"
#include "devnode/faults.h"
#include "devnode/http_server.h"
#include "devnode/mailbox_codes.h"
#include "devnode/options.h"
#include "devnode/orgs.h"
#include "devnode/pairing.h"
#include "devnode/secure.h"
#include "devnode/store.h"
#include "devnode/viewer.h"

namespace corvane::devnode {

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
  Result<size_t> CloseEpoch() { return epochs_.Close(); }
  // Closes an epoch every --epoch-seconds on a thread of its own, until StopEpochs.
  void StartEpochs() { epochs_.Start(options_.epoch_period); }
  void StopEpochs() { epochs_.Stop(); }

  const crypto::Ed25519Key& GatewayKey() const { return gateway_; }
  GroupCommit::Stats AttestationWrites() { return attestations_.WriteCounts(); }

 private:
  using GetHandler = std::function<Response(const Request&)>;
  using PostHandler = std::function<Response(const json::value& body)>;

  Node(const Options& options, DevKeys keys, crypto::Ed25519Key gateway,
       crypto::Ed25519Key checkpoint, std::unique_ptr<Store> store);

  void SignGatewayAuthorisations();
  void AddRoutes();

  Response route(const Request& r);
  Response api(const Request& r);
  Response dev(const Request& r);
  Response version() const;
  Response gateways() const;
  Response DevInfo() const;

  const Options options_;
  const DevKeys keys_;
  const crypto::Ed25519Key gateway_;
  const crypto::Ed25519Key checkpoint_;
  std::unique_ptr<Store> store_;
  json::array gateway_auths_;  // set once in New
  json::array forged_auths_;   // set once in New
  Orgs orgs_;                  // set once in New

  FaultSwitches faults_;
  Bindings bindings_;
  MailboxCodes codes_;
  Attestations attestations_;
  Epochs epochs_;
  Pairing pairing_;                      // has its own lock
  std::unique_ptr<SecureLinks> secure_;  // set once in New
  std::unique_ptr<Viewer> viewer_;       // set once in New; uses secure_ and store_

  // Routes by exact path; set once in New.
  std::map<std::string, GetHandler, std::less<>> get_routes_;
  std::map<std::string, PostHandler, std::less<>> post_routes_;
  std::map<std::pair<std::string, std::string>, GetHandler, std::less<>>
      dev_routes_;  // method, path
};

}  // namespace corvane::devnode
