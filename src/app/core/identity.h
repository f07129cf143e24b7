// The identity while the program runs: the unlocked keys (none while locked), the keys of earlier
// recovery phrases, the e-mail address and display name, the secrets the vault opened (the
// passphrase and the mail password, wiped on Lock), whether this computer is a linked device,
// and the organisation the identity belongs to. Set-up, unlock and key replacement change the
// vault file and then memory, under the vault's file lock, so that memory follows the file.
//
// Locks: the vault lock (LockVault) is taken before mu_, never while holding it. mu_ guards the
// fields below and is held only to copy them in or out: nothing here calls another part of the
// App, the network or a file while holding it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/phrase.h"
#include "app/core/vault.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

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

inline constexpr size_t kMinPassphrase = 8;
inline constexpr size_t kMaxPastPhrases = 5;

// The organisation the identity belongs to.
struct OrgStatus {
  std::string name;
  std::string domain;
  bool recovers = false;
  bool escrowed = false;
  json::value ToJSON() const;
};

// The keys and e-mail address of the unlocked identity.
struct Current {
  std::shared_ptr<const Keys> keys;
  std::string email;
};

// The fields the status shows, read together.
struct IdentityView {
  std::shared_ptr<const Keys> keys;  // null while locked
  std::string email;
  std::string display;
  bool weak_phrase = false;
  std::optional<OrgStatus> org;
  std::optional<DeviceMarker> device;
};

class Identity {
 public:
  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // The keys and e-mail address, or "locked".
  Result<Current> current() const;
  // The current keys with the device rule applied: what only the account's computer may use.
  Result<Current> AccountKeys() const;
  // The keys of earlier recovery phrases, newest first (empty while locked).
  std::vector<std::shared_ptr<const Keys>> PastKeys() const;
  IdentityView View() const;
  // Counts the changes: a View read after this number shows every change it counts.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // The device rule's test: this computer is a linked device of another computer's account.
  bool IsDevice() const;
  // This device's marker while unlocked as a linked device.
  std::optional<DeviceMarker> device_marker() const;
  // kDeviceRule on a linked device.
  corvane::Status DeviceRule() const;
  // The user's display name (empty when none was given).
  std::string Display() const;
  std::string MailPassword() const;
  corvane::Status SetMailPassword(std::string_view password);
  // Whether `passphrase` is the one the unlocked identity was opened with (false while locked).
  bool PassphraseIs(std::string_view passphrase) const;

  // Each of these writes the vault and then takes the keys, and gives back the recovery phrase
  // now in use. An empty (or all white space) phrase asks Setup for a new identity.
  Result<std::string> Setup(std::string_view phrase, std::string_view passphrase,
                            std::string_view email, std::string_view display);
  Result<std::string> Unlock(std::string_view passphrase);
  Result<std::string> ReplaceKey(std::string_view passphrase);
  void Lock();
  // Makes this computer a linked device: the device's keys, no past keys, the passphrase kept.
  void AdoptDevice(std::shared_ptr<const Keys> keys, std::string email, std::string passphrase,
                   DeviceMarker marker);
  // Organisation status; none clears it.
  void SetOrg(std::optional<OrgStatus> status);

 private:
  void changed() REQUIRES(mu_) { version_.fetch_add(1, std::memory_order_acq_rel); }

  mutable SharedMutex mu_;
  std::atomic<uint64_t> version_{0};  // written under mu_, read without it
  std::shared_ptr<const Keys> keys_ GUARDED_BY(mu_);  // null while locked
  std::vector<std::shared_ptr<const Keys>> past_ GUARDED_BY(mu_);  // newest first
  std::string email_ GUARDED_BY(mu_);
  std::string display_ GUARDED_BY(mu_);
  std::string mail_password_ GUARDED_BY(mu_);  // wiped on Lock
  std::string passphrase_ GUARDED_BY(mu_);     // wiped on Lock
  bool weak_phrase_ GUARDED_BY(mu_) = false;
  std::optional<DeviceMarker> device_ GUARDED_BY(mu_);
  std::optional<OrgStatus> org_status_ GUARDED_BY(mu_);
};

}  // namespace corvane::app
