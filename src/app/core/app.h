// The application core: the one object that holds the identity while the program runs. It is
// made once at start, holds the unlocked keys (none while locked), the node connection and the
// bits of state several features share. Every feature asks it for the keys through current().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/activity.h"
#include "app/core/devices.h"
#include "app/core/familiar.h"
#include "app/core/identity_lookup.h"
#include "app/core/monitor.h"
#include "app/core/phrase.h"
#include "app/core/seen.h"
#include "app/core/signers.h"
#include "app/core/vault.h"
#include "app/node/gateway_trust.h"
#include "app/node/node_client.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "mail/envelope.h"
#include "protect/pairing.h"

namespace corvane::anchor {
struct Anchor;
}  // namespace corvane::anchor

namespace corvane::app {

// Texts of the identity's life cycle, shown to the user as they are.
inline constexpr char kLocked[] = "locked";
inline constexpr char kBadEmail[] = "that does not look like an e-mail address";
inline constexpr char kShortPassphrase[] = "use a passphrase of at least 8 characters";
// The display name goes into the binding and into mail headers: one line of text.
inline constexpr char kBadDisplay[] =
    "use a display name without line breaks or control characters";
inline constexpr char kNoRandomPhrase[] =
    "could not make a recovery phrase: no randomness available";
inline constexpr char kLinkedLocked[] =
    "this computer is linked to your account as a device: unlock it first";
inline constexpr char kOtherKey[] =
    "Corvane is already set up on this computer with another key: unlock it, or restore it with "
    "its own recovery phrase";
inline constexpr char kNotSetUp[] = "no identity set up on this computer yet";
inline constexpr char kNoIdentityYet[] = "no identity set up yet";
inline constexpr char kUnlockFirst[] = "unlock Corvane first";
inline constexpr char kDeviceRule[] =
    "this computer is a device without the recovery phrase; do this on a device that has it";
inline constexpr char kPublishFailed[] = "your key was created, but publishing it failed: ";
inline constexpr char kRepublishFailed[] = "your new key was made, but publishing it failed: ";

inline constexpr size_t kMinPassphrase = 8;
inline constexpr size_t kMaxPastPhrases = 5;

// The result of the last update check.
struct UpdateInfo {
  bool Available = false;
  std::string Version;
  json::value ToJSON() const;
};

// The organisation the identity belongs to.
struct OrgStatus {
  std::string Name;
  std::string Domain;
  bool Recovers = false;
  bool Escrowed = false;
  json::value ToJSON() const;
};

// The keys and e-mail address of the unlocked identity.
struct Current {
  std::shared_ptr<const Keys> keys;
  std::string email;
};

// A settled anchor of a record: the time by which the network fixed it, and how many validators
// of the built-in set signed the epoch.
struct attestationAnchor {
  TimePoint By;
  int Signers = 0;
};
// Checks an anchor of the record `id`.
using AnchorCheck =
    std::function<Result<attestationAnchor>(const anchor::Anchor& anchor, std::string_view id)>;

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

  // --- fixed after New ---
  const std::string& APIBase() const { return node_.APIBase(); }
  bool Insecure() const { return node_.Insecure(); }
  // Mail rewritten by the SMTP proxy is encrypted whenever that is possible.
  const bool EncryptWhenPossible = true;
  const crypto::Hasher& hasher() const { return *hasher_; }
  std::shared_ptr<const crypto::Hasher> sharedHasher() const { return hasher_; }
  // The node client: the 20-second and the 300-second clients on one transport.
  const NodeClient& node() const { return node_; }
  gatewayTrust* gateways() const { return gateways_.get(); }

  // --- the identity ---
  // The keys and e-mail address, or "locked".
  Result<Current> current() const;
  // The keys of earlier recovery phrases, newest first (empty while locked).
  std::vector<std::shared_ptr<const Keys>> pastKeys() const;
  // The answer of "/api/status".
  json::value Status() const;
  // The same when it needs no look-up at the node; none when it does.
  std::optional<json::value> StatusIfKnown() const;
  // An empty (or all white space) phrase asks for a new identity.
  Result<PhraseAnswer> Setup(std::string_view phrase, std::string_view passphrase,
                             std::string_view email, std::string_view display);
  corvane::Status Unlock(std::string_view passphrase);
  // Whether `passphrase` is the one the unlocked identity was opened with (false while locked).
  bool PassphraseIs(std::string_view passphrase) const;
  Result<PhraseAnswer> ReplaceKey(std::string_view passphrase);
  void Lock();
  std::string MailPassword() const;
  corvane::Status SetMailPassword(std::string_view password);
  corvane::Status PublishBinding();
  // On the account computer after unlock: publishes the binding again when the network holds
  // none for the address, or one of this vault's own earlier keys (the vault was written but
  // the publication never arrived). A key this computer does not know may be a replacement
  // made elsewhere and is left alone. A failed look-up leaves it for the next unlock.
  corvane::Status RepairPublication();
  // The device rule's test: this computer is a linked device of another computer's account.
  bool IsDevice() const;
  // The user's display name (empty when none was given).
  std::string Display() const;

  // --- mailbox verification and identity look-up ---
  // Minutes until the code expires (0 when the node did not say).
  Result<int64_t> RequestVerification();
  corvane::Status ConfirmVerification(std::string_view code);
  // The checked identity of `email` at the node service; only transport and decoding failures
  // are errors.
  Result<RemoteIdentity> identity(std::string_view email, bool fresh) const;
  // This computer is a linked device that the account has certified and not withdrawn.
  bool DevicePaired() const;
  // The readers of the user's own copy: these keys, and on a linked device also the account.
  std::vector<mail::Reader> ownReaders(const Keys& keys, std::string_view email) const;

  // --- device linking ---
  // Makes this computer a device of the account of `email`: a fresh device key in a new vault.
  corvane::Status SetupDevice(std::string_view email, std::string_view passphrase,
                              std::string_view name);
  // The new device asks the account to take it in (replacing any earlier link).
  corvane::Status StartLink();
  LinkStatus LinkProgress();
  // The account computer's side.
  Result<std::vector<LinkRequest>> LinkRequests();
  corvane::Status LinkAnswer(std::string_view id);
  corvane::Status LinkRefuse(std::string_view id);
  // The device's name on success; on failure `*retry` says whether the same request can still be
  // confirmed.
  // On a wrong code that may be typed again, *retry is set and *tries_left says how often.
  Result<std::string> LinkConfirm(std::string_view id, std::string_view code, bool* retry,
                                  int* tries_left = nullptr);
  corvane::Status CertifyDevice(std::string_view ed_hex, std::string_view enc_hex,
                                std::string_view name);
  corvane::Status RevokeDevice(std::string_view ed_hex);
  Result<std::vector<Device>> Devices() const;

  // --- watching over the own identity ---
  // What the last look-ups of this identity found wrong (kept in alerts.json).
  std::vector<Alert> Alerts() const;
  // Looks the identity up again soon (at once, in the background).
  void NudgeMonitor();
  // Publishes the current binding again with a newer time and asks for a new mailbox code;
  // the minutes until the code expires, or the reason no code could be asked for.
  Result<int64_t> Republish(std::string* verify_error);
  // Ends the look-ups for good (tests that script every request the node gets).
  void StopMonitor();
  // Tests shorten the hour between look-ups.
  void SetMonitorIntervalForTest(std::chrono::milliseconds interval);
  // How many look-ups of the own identity have ended (successful or not), so that a test can
  // wait for a number of them rather than for a time.
  uint64_t MonitorCycles() const;

  // --- gateway trust ---
  void refreshGateways() const;
  bool gatewayTrusted(ByteView pub) const;

  // --- state other features keep here ---
  void SetUpdate(UpdateInfo info);
  // Organisation status; none clears it.
  void setOrg(std::optional<OrgStatus> status);
  void noteProtect(std::string note);
  std::string ProtectNote() const;
  // Run in the background with the phrase after every set-up and unlock (the organisation's
  // recovery escrow). Installed once, before requests are served.
  using EscrowTask = std::function<void(std::string phrase)>;
  void SetEscrowTask(EscrowTask task) { escrow_task_ = std::move(task); }
  // Makes this computer a linked device: the device's keys, no past keys, the passphrase kept.
  void adoptDevice(std::shared_ptr<const Keys> keys, std::string email, std::string passphrase,
                   DeviceMarker marker);

  // --- the check pipeline's fixed parts, set before requests are served ---
  // The familiar-correspondent store; the process's shared one unless another was set.
  Familiar* familiar() const { return familiar_ ? familiar_.get() : &DefaultFamiliar(); }
  void SetFamiliar(std::shared_ptr<Familiar> store) { familiar_ = std::move(store); }
  // Who usually signs; the process's shared store unless another was set.
  Signers* signers() const { return signers_ ? signers_.get() : &DefaultSigners(); }
  void SetSigners(std::shared_ptr<Signers> store) { signers_ = std::move(store); }
  // What recent mail went through and how; the process's shared store unless another was set.
  Activity* activity() const { return activity_ ? activity_.get() : &DefaultActivity(); }
  void SetActivity(std::shared_ptr<Activity> store) { activity_ = std::move(store); }
  // Messages already checked; the process's shared store unless another was set.
  SeenMessages* seen() const { return seen_ ? seen_.get() : &DefaultSeen(); }
  void SetSeen(std::shared_ptr<SeenMessages> store) { seen_ = std::move(store); }
  // The anchor-check hook; empty means the check pipeline's own check.
  const AnchorCheck& anchorCheck() const { return anchor_check_; }
  void SetAnchorCheck(AnchorCheck check) { anchor_check_ = std::move(check); }
  // The App's clock, nanoseconds since 1970.
  int64_t Now() const { return now(); }

  // Tests move the clock (nanoseconds since 1970).
  void SetClockForTest(std::function<int64_t()> now) { now_ = std::move(now); }

 private:
  App(std::string_view base, bool insecure);

  int64_t now() const;
  void startEscrow(const std::string& phrase) const;
  corvane::Status deviceRule() const;
  // The current keys with the device rule applied.
  Result<Current> accountKeys() const;
  protect::PairSigned signedPair(const Keys& keys, std::string_view id, ByteView nonce,
                                 const std::function<Bytes(int64_t)>& signable) const;
  Result<std::vector<protect::PairRequest>> pendingLinks(const Keys& keys) const;
  // The held answers, those older than 15 minutes removed first; the caller holds mu_ for writing.
  std::map<std::string, linkAnswer>& answersLocked();
  corvane::Status postRecord(std::string_view path, const json::value& record) const;
  identityMonitor& monitor() const;
  void monitorLoop();
  // One look-up of the own identity, compared; nothing when locked, on a device or offline.
  void checkOwnIdentity();
  // The own identity as the status shows it. Unlocked on the account's computer, the last fresh
  // look-up is used (the monitor's, each hour) unless something this App did since may have
  // changed it; otherwise, or when it is older than the monitor's period, a fresh look-up.
  Result<RemoteIdentity> statusIdentity(const std::string& email,
                                        const std::shared_ptr<const Keys>& keys) const;
  // That last fresh look-up while it may be used, or none.
  std::optional<RemoteIdentity> keptOwnLookup(const std::string& email,
                                              const std::shared_ptr<const Keys>& keys,
                                              uint64_t* generation) const;
  // The status; with `look_up` false, none when it would need a look-up at the node.
  std::optional<json::value> status(bool look_up) const;
  // Keeps a fresh look-up for the status, unless the kept one was dropped since `generation`.
  void keepOwnLookup(const std::string& email, const std::shared_ptr<const Keys>& keys,
                     const RemoteIdentity& remote, uint64_t generation) const;
  // Drops the kept look-up: the identity at the node may have changed.
  void dropOwnLookup() const;
  uint64_t ownLookupGeneration() const;

  // Fixed after New.
  NodeClient node_;
  const std::shared_ptr<const crypto::Hasher> hasher_;
  const std::unique_ptr<gatewayTrust> gateways_;
  // Later features keep their fixed parts beside these: the familiar store (loaded at start),
  // and the anchor-check hook of the check pipeline.
  EscrowTask escrow_task_;
  std::shared_ptr<Familiar> familiar_;
  std::shared_ptr<Signers> signers_;
  std::shared_ptr<Activity> activity_;
  std::shared_ptr<SeenMessages> seen_;
  AnchorCheck anchor_check_;
  std::function<int64_t()> now_;

  // The monitor's thread runs from the first unlock until the App goes.
  mutable std::mutex monitor_mu_;
  mutable std::unique_ptr<identityMonitor> monitor_;  // guarded by monitor_mu_; made on first use
  std::condition_variable monitor_cv_;
  std::thread monitor_thread_;                        // guarded by monitor_mu_
  bool monitor_wake_ = false;                         // guarded by monitor_mu_
  bool monitor_stop_ = false;                         // guarded by monitor_mu_
  uint64_t monitor_cycles_ = 0;                       // guarded by monitor_mu_
  std::chrono::milliseconds monitor_interval_{std::chrono::hours(1)};  // guarded by monitor_mu_

  struct OwnLookup {
    std::string email;
    std::shared_ptr<const Keys> keys;  // the keys it was made for
    RemoteIdentity remote;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex own_mu_;
  mutable std::optional<OwnLookup> own_lookup_;  // guarded by own_mu_
  mutable uint64_t own_generation_ = 0;          // guarded by own_mu_; counts the drops

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Keys> keys_;               // guarded by mu_; null while locked
  std::vector<std::shared_ptr<const Keys>> past_;  // guarded by mu_; newest first
  std::string email_;                              // guarded by mu_
  std::string display_;                            // guarded by mu_
  std::string mail_password_;                      // guarded by mu_; wiped on Lock
  std::string passphrase_;                         // guarded by mu_; wiped on Lock
  bool weak_phrase_ = false;                       // guarded by mu_
  std::optional<DeviceMarker> device_;             // guarded by mu_
  std::optional<OrgStatus> org_status_;            // guarded by mu_
  UpdateInfo update_;                              // guarded by mu_
  std::string protect_note_;                       // guarded by mu_
  std::optional<linkState> link_;                  // guarded by mu_; the new device's link
  std::map<std::string, linkAnswer> link_answers_;  // guarded by mu_; by request id
};

}  // namespace corvane::app
