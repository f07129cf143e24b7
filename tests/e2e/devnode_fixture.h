// A corvane-devnode for end-to-end tests: started on a free loopback port with a temporary data
// folder (or in memory), stopped by its PID. Helpers sign the records an agent would publish.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/node/node_client.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "process.h"
#include "protect/attestation.h"
#include "protect/email.h"
#include "protect/hash.h"
#include "protect/identity.h"

#ifndef CORVANE_DEVNODE_BIN
#error "the end-to-end tests of the development node need CORVANE_DEVNODE_BIN"
#endif

namespace e2e {

struct DevnodeOptions {
  bool plain = false;
  bool memory = false;          // --memory instead of a data folder
  std::string data_dir;         // empty: a new temporary folder (unless memory)
  double epoch_seconds = 3600;  // tests close epochs themselves through /dev/close-epoch
  std::vector<std::string> extra_args;
  int port = 0;  // 0: a free one (retried when another program takes it first)

  static DevnodeOptions InMemory(bool plain = false) {
    DevnodeOptions o;
    o.memory = true;
    o.plain = plain;
    return o;
  }
  static DevnodeOptions InFolder(std::string dir) {
    DevnodeOptions o;
    o.data_dir = std::move(dir);
    return o;
  }
};

class Devnode {
 public:
  // Starts a node and waits until it listens; on failure returns null and fills `why`.
  static std::unique_ptr<Devnode> Start(DevnodeOptions options = {}, std::string* why = nullptr) {
    const bool own_dir = !options.memory && options.data_dir.empty();
    if (own_dir) options.data_dir = TempDir("devnode-e2e");
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = options.port != 0 ? options.port : FreePort();
      std::vector<std::string> argv = {CORVANE_DEVNODE_BIN, "--port", std::to_string(port),
                                       "--epoch-seconds", std::to_string(options.epoch_seconds)};
      if (options.plain) argv.push_back("--plain");
      if (options.memory) {
        argv.push_back("--memory");
      } else {
        argv.push_back("--data");
        argv.push_back(options.data_dir);
      }
      for (const auto& a : options.extra_args) argv.push_back(a);
      auto proc = std::make_unique<Process>(argv);
      std::unique_ptr<Devnode> node(new Devnode(options, port, std::move(proc)));
      node->own_dir_ = own_dir;
      if (node->proc_->WaitForOutput("listening on", std::chrono::seconds(20))) return node;
      const std::string err = node->proc_->Err();
      if (options.port == 0 && err.find("already in use") != std::string::npos) {
        // lost a race for the port
        node->own_dir_ = false;
        continue;
      }
      if (why) *why = "corvane-devnode did not start: " + err + node->proc_->Out();
      return nullptr;
    }
    if (why) *why = "no free port for corvane-devnode";
    return nullptr;
  }

  // Stops the node; a data folder the fixture made is removed.
  ~Devnode() {
    Stop();
    if (own_dir_) {
      std::error_code ec;
      std::filesystem::remove_all(options_.data_dir, ec);
    }
  }

  int port() const { return port_; }
  const std::string& data_dir() const { return options_.data_dir; }
  const DevnodeOptions& options() const { return options_; }
  std::string base() const {
    return std::string(options_.plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
  }
  Process& process() { return *proc_; }

  // SIGTERM, then the exit status (-2 when it did not stop in time).
  int Stop() {
    if (!proc_ || stopped_) return status_;
    proc_->Signal(SIGTERM);
    status_ = proc_->Wait(std::chrono::seconds(15));
    stopped_ = true;
    return status_;
  }
  // SIGKILL: the node gets no chance to tidy up.
  void Kill() {
    if (!proc_ || stopped_) return;
    proc_->Signal(SIGKILL);
    status_ = proc_->Wait(std::chrono::seconds(15));
    stopped_ = true;
  }

  // A node client for this node (certificate checks off: the node's certificate is self-signed).
  std::unique_ptr<corvane::app::NodeClient> Client(corvane::app::NodeClientOptions o = {}) const {
    return std::make_unique<corvane::app::NodeClient>(base(), true, std::move(o));
  }

  // JSON of a development endpoint; a JSON null when it fails.
  corvane::json::value Dev(const std::string& path, const corvane::json::value* body = nullptr) {
    auto client = Client();
    corvane::json::value v;
    corvane::Status st = body ? client->post(path, *body, &v) : client->fetch(path, false, &v);
    return st.ok() ? v : corvane::json::value(nullptr);
  }
  corvane::json::value SetFaults(const corvane::json::object& faults) {
    corvane::json::value body = faults;
    return Dev("/dev/faults", &body);
  }
  // Closes an epoch now; the number of records it anchored, or -1.
  int64_t CloseEpoch() {
    corvane::json::value body = corvane::json::object{};
    auto v = Dev("/dev/close-epoch", &body);
    if (!v.is_object() || !v.as_object().contains("anchored")) return -1;
    return v.as_object().at("anchored").to_number<int64_t>();
  }
  // The validator identifiers this node signs with.
  std::vector<std::string> Validators() {
    std::vector<std::string> out;
    auto info = Dev("/dev/info");
    if (!info.is_object()) return out;
    for (const auto& v : info.as_object().at("validators").as_array())
      out.emplace_back(v.as_string().c_str());
    return out;
  }

 private:
  Devnode(DevnodeOptions options, int port, std::unique_ptr<Process> proc)
      : options_(std::move(options)), port_(port), proc_(std::move(proc)) {}

  DevnodeOptions options_;
  int port_;
  std::unique_ptr<Process> proc_;
  bool stopped_ = false;
  int status_ = 0;
  bool own_dir_ = false;  // the folder was made for this node
};

// An account as an agent holds it: keys, address and e-mail.
struct TestAccount {
  corvane::crypto::Ed25519Key key;
  corvane::Bytes enc_pub;
  std::string address;
  std::string email;

  static TestAccount Make(const std::string& email) {
    auto key = corvane::crypto::Ed25519Key::Generate();
    auto enc = corvane::crypto::X25519PublicFromScalar(corvane::crypto::RandomOrDie(32));
    std::string address = corvane::HexEncode(corvane::protect::HashKey(key->Public()));
    return TestAccount{std::move(*key), std::move(*enc), std::move(address),
                       corvane::protect::NormalizeEmail(email)};
  }

  corvane::protect::Binding Binding(int64_t ts = corvane::NowUnixNano(),
                                    const std::string& display = "Test User") const {
    corvane::protect::Binding b;
    b.email = email;
    b.address = address;
    b.display = display;
    b.ed_pub = key.Public();
    b.enc_pub = enc_pub;
    b.ts_nano = ts;
    b.signature = key.Sign(corvane::protect::BindingSignable(b.email, b.address, b.display,
                                                             b.ed_pub, b.enc_pub, b.ts_nano));
    return b;
  }

  // A v3 attestation to `to` (v2 when `v2`), signed now.
  corvane::protect::Attestation Attest(const std::vector<std::string>& to,
                                       const std::string& subject, const std::string& body,
                                       bool v2 = false) const {
    corvane::crypto::SHA512Hasher h;
    corvane::protect::Attestation a;
    a.sender = address;
    a.sender_pub = key.Public();
    a.from_email = email;
    a.ts_nano = corvane::NowUnixNano();
    a.subject_hash = corvane::protect::SubjectHashFor(h, address, subject, a.ts_nano);
    a.body_hash = corvane::protect::HashBody(h, body);
    if (v2) {
      a.to_email = corvane::protect::NormalizeEmail(to.at(0));
      a.signature = key.Sign(corvane::protect::AttestationSignableHashed(
          a.sender, a.from_email, a.to_email, a.subject_hash, a.encrypted, a.body_hash, a.ts_nano));
    } else {
      a.recipients = corvane::protect::RecipientHashes(h, address, to, a.ts_nano);
      a.signature = key.Sign(corvane::protect::AttestationSignableRecipients(
          a.sender, a.from_email, a.recipients, a.subject_hash, a.body_hash, a.encrypted,
          a.ts_nano));
    }
    a.id = corvane::protect::DeriveAttestationID(h, a);
    return a;
  }
};

}  // namespace e2e
