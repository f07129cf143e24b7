// The application core: made once at start, it composes the parts that features share and
// holds them for the program's life. Each part has its own header and its own lock:
//
//   Network        node client, gateway trust, identity look-up, the clock (fixed, no lock)
//   Identity       keys, vault, lock state, organisation (mu_, after the vault's file lock)
//   IdentityWatch  the monitor's thread and alerts, the status's kept look-up (two leaf locks)
//   Publisher      binding and mailbox verification (no state, no lock)
//   DeviceLinks    device linking and the account's devices (mu_, a leaf)
//   CheckStores    the check pipeline's stores and anchor hook (fixed before serving, no lock)
//   StatusNotes    the update check's result, the last protection note (mu_, a leaf)
//
// Calls go one way: Publisher and DeviceLinks call Identity, Network and IdentityWatch;
// IdentityWatch calls Identity and Network; Identity, Network, CheckStores and StatusNotes call
// no other part. No part calls another while holding its own lock, so no two part locks are ever
// held together. App runs the steps that span parts (set-up, unlock, key replacement, lock) and
// builds the status; its one lock, a leaf, guards the status text it keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/vault.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace corvane::app {

class CheckStores;
class DeviceLinks;
class Identity;
class IdentityWatch;
class Network;
class Publisher;
class StatusNotes;

inline constexpr char kPublishFailed[] = "your key was created, but publishing it failed: ";
inline constexpr char kRepublishFailed[] = "your new key was made, but publishing it failed: ";

// What set-up and key replacement hand back: the phrase to show, and a warning when the key was
// saved but could not be published.
struct PhraseAnswer {
  std::string phrase;
  std::string warning;
};

class App {
 public:
  // `base` is the -api value, `insecure` the -insecure-node flag. Never fails; starts locked.
  static std::shared_ptr<App> New(const std::string& base, bool insecure);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Mail rewritten by the SMTP proxy is encrypted whenever that is possible.
  const bool encrypt_when_possible = true;

  // The parts. Each guards its own state, so they are handed out from a const App as well.
  Network& network() const { return *network_; }
  Identity& identity() const { return *identity_; }
  IdentityWatch& watch() const { return *watch_; }
  Publisher& publisher() const { return *publisher_; }
  DeviceLinks& links() const { return *links_; }
  CheckStores& stores() const { return *stores_; }
  StatusNotes& notes() const { return *notes_; }

  // The answer of "/api/status".
  json::value Status() const;
  // The same as JSON text when it needs no look-up at the node; none when it does. Kept and
  // given again while nothing it shows may have changed.
  std::optional<std::string> StatusTextIfKnown() const;
  // An empty (or all white space) phrase asks for a new identity.
  Result<PhraseAnswer> Setup(std::string_view phrase, std::string_view passphrase,
                             std::string_view email, std::string_view display);
  corvane::Status Unlock(std::string_view passphrase);
  Result<PhraseAnswer> ReplaceKey(std::string_view passphrase);
  void Lock();

  // Run in the background with the phrase after every set-up and unlock (the organisation's
  // recovery escrow). Installed once, before requests are served.
  using EscrowTask = std::function<void(std::string phrase)>;
  void SetEscrowTask(EscrowTask task) { escrow_task_ = std::move(task); }

 private:
  App(std::string_view base, bool insecure);

  void StartEscrow(const std::string& phrase) const;
  // The status; with `look_up` false, none when it would need a look-up at the node, and
  // `until` set to when the kept look-up it used may no longer be used.
  std::optional<json::value> status(bool look_up,
                                    std::chrono::steady_clock::time_point* until) const;

  // What the status shows may have changed when one of these has.
  struct StatusKey {
    uint64_t identity = 0, notes = 0, watch = 0;
    VaultStamp vault;
    bool operator==(const StatusKey&) const = default;
  };
  struct KeptStatus {
    StatusKey key;
    std::string text;
    std::chrono::steady_clock::time_point until;
  };

  // Declared in the order they are made; each outlives those made after it.
  const std::unique_ptr<Network> network_;
  const std::unique_ptr<Identity> identity_;
  const std::unique_ptr<IdentityWatch> watch_;
  const std::unique_ptr<Publisher> publisher_;
  const std::unique_ptr<DeviceLinks> links_;
  const std::unique_ptr<CheckStores> stores_;
  const std::unique_ptr<StatusNotes> notes_;
  EscrowTask escrow_task_;
  mutable Mutex status_mu_;
  mutable std::optional<KeptStatus> kept_status_ GUARDED_BY(status_mu_);
};

}  // namespace corvane::app
