#include "app/core/identity.h"

#include <mutex>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "protect/email.h"

namespace corvane::app {
namespace {

// Whether the stored phrase counts as weak: made by the early generator, or not a phrase the
// check accepts at all.
bool weakStoredPhrase(std::string_view phrase) {
  auto checked = CheckPhrase(phrase);
  return !checked || checked->weak;
}

std::vector<std::shared_ptr<const Keys>> deriveAll(const std::vector<std::string>& phrases) {
  std::vector<std::shared_ptr<const Keys>> out;
  out.reserve(phrases.size());
  for (const auto& p : phrases) out.push_back(DeriveKeys(p));
  return out;
}

void replaceSecret(std::string& field, std::string_view value) {
  SecureWipe(field);
  field.assign(value);
}

// No control character (C0, DEL, C1) and no line or paragraph separator, nor a byte that is
// not UTF-8, which a reader could show as either.
bool displayNameOK(std::string_view display) {
  if (!ValidUTF8(display)) return false;
  for (char32_t c : ToUTF32(display)) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return false;
  }
  return true;
}

}  // namespace

json::value OrgStatus::ToJSON() const {
  return json::object{
      {"name", Name}, {"domain", Domain}, {"recovers", Recovers}, {"escrowed", Escrowed}};
}

Result<Current> Identity::current() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!keys_) return Error(kLocked);
  return Current{keys_, email_};
}

Result<Current> Identity::accountKeys() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!keys_) return Error(kLocked);
  if (device_) return Error(kDeviceRule);
  return Current{keys_, email_};
}

std::vector<std::shared_ptr<const Keys>> Identity::pastKeys() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return past_;
}

IdentityView Identity::View() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  IdentityView v;
  v.keys = keys_;
  v.email = email_;
  v.display = display_;
  if (keys_) {
    v.weak_phrase = weak_phrase_;
    v.org = org_status_;
    v.device = device_;
  }
  return v;
}

bool Identity::IsDevice() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return device_.has_value();
}

std::optional<DeviceMarker> Identity::deviceMarker() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return device_;
}

corvane::Status Identity::deviceRule() const {
  if (IsDevice()) return Error(kDeviceRule);
  return Ok();
}

std::string Identity::Display() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return display_;
}

std::string Identity::MailPassword() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return mail_password_;
}

Result<std::string> Identity::Setup(std::string_view phrase_in, std::string_view passphrase,
                                    std::string_view email_in, std::string_view display) {
  const std::string email = protect::NormalizeEmail(email_in);
  if (!protect::ValidEmail(email)) return Error(kBadEmail);
  if (passphrase.size() < kMinPassphrase) return Error(kShortPassphrase);
  if (!displayNameOK(display)) return Error(kBadDisplay);

  std::string phrase;
  bool weak = false;
  if (!TrimSpace(phrase_in).empty()) {
    auto checked = CheckPhrase(phrase_in);
    if (!checked) return checked.error();
    phrase = checked->phrase;
    weak = checked->weak;
  } else {
    phrase = NewPhrase();
    if (phrase.empty()) return Error(kNoRandomPhrase);
  }
  auto keys = DeriveKeys(phrase);

  {
    // The check of the existing vault and the write belong together.
    auto hold = LockVault();
    auto vault = LoadVault();
    if (!vault) return vault.error();
    if (*vault) {
      const Vault& v = **vault;
      if (v.Device) {
        bool locked;
        {
          std::shared_lock<std::shared_mutex> l(mu_);
          locked = keys_ == nullptr;
        }
        if (locked) return Error(kLinkedLocked);
      } else if (!EqualFold(v.Address, keys->Address)) {
        return Error(kOtherKey);
      }
    }
    if (auto st = SaveVaultWithPast(phrase, {}, passphrase, email, display, keys->Address); !st)
      return st.error();
    // Memory follows the file before any other change of the file can come in between.
    std::unique_lock<std::shared_mutex> l(mu_);
    keys_ = keys;
    email_ = email;
    display_ = std::string(display);
    replaceSecret(passphrase_, passphrase);
    weak_phrase_ = weak || weakStoredPhrase(phrase);
    device_.reset();
  }
  LogInfo("identity set up", {{"address", keys->Address}});
  return phrase;
}

Result<std::string> Identity::Unlock(std::string_view passphrase) {
  // Held until memory holds what was read, so that a key replaced meanwhile is not undone.
  auto hold = LockVault();
  auto vault = LoadVault();
  if (!vault) return vault.error();
  if (!*vault) return Error(kNotSetUp);
  Vault& v = **vault;
  auto secrets = v.UnlockSecrets(passphrase);
  if (!secrets) return secrets.error();
  auto keys = DeriveKeys(secrets->Phrase);
  auto past = deriveAll(secrets->PastPhrases);
  const bool weak = !v.Device && weakStoredPhrase(secrets->Phrase);
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    keys_ = keys;
    past_ = std::move(past);
    email_ = v.Email;
    display_ = v.Display;
    device_ = v.Device;
    replaceSecret(mail_password_, secrets->MailPassword);
    replaceSecret(passphrase_, passphrase);
    weak_phrase_ = weak;
  }
  hold.unlock();
  LogInfo("identity unlocked", {{"address", keys->Address}});
  return std::move(secrets->Phrase);
}

Result<std::string> Identity::ReplaceKey(std::string_view passphrase) {
  std::string phrase;
  std::shared_ptr<const Keys> keys;
  {
    // Opening the secrets and writing the new ones is one change of the file.
    auto hold = LockVault();
    auto vault = LoadVault();
    if (!vault) return vault.error();
    if (!*vault) return Error(kNotSetUp);
    Vault& v = **vault;
    if (v.Device) return Error(kDeviceRule);
    auto secrets = v.UnlockSecrets(passphrase);
    if (!secrets) return secrets.error();

    Secrets next;
    next.PastPhrases.push_back(secrets->Phrase);
    for (const auto& p : secrets->PastPhrases) {
      if (next.PastPhrases.size() >= kMaxPastPhrases) break;
      next.PastPhrases.push_back(p);
    }
    phrase = NewPhrase();
    if (phrase.empty()) return Error(kNoRandomPhrase);
    keys = DeriveKeys(phrase);
    next.Phrase = phrase;
    // The stored mail password stays with the identity, so the watcher and the proxy keep
    // working after the replacement.
    next.MailPassword = secrets->MailPassword;
    if (auto st = SaveSecrets(next, passphrase, v.Email, v.Display, keys->Address); !st)
      return st.error();
    auto past = deriveAll(next.PastPhrases);

    std::unique_lock<std::shared_mutex> l(mu_);
    keys_ = keys;
    past_ = std::move(past);
    replaceSecret(passphrase_, passphrase);
    weak_phrase_ = false;
    // Replacing the key of a locked identity unlocks it: take what the vault knows.
    if (email_.empty()) {
      email_ = v.Email;
      display_ = v.Display;
    }
    replaceSecret(mail_password_, next.MailPassword);
  }
  LogInfo("key replaced", {{"address", keys->Address}});
  return phrase;
}

void Identity::Lock() {
  std::unique_lock<std::shared_mutex> l(mu_);
  keys_.reset();
  past_.clear();
  SecureWipe(mail_password_);
  SecureWipe(passphrase_);
  device_.reset();
}

bool Identity::PassphraseIs(std::string_view passphrase) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!keys_ || passphrase_.empty()) return false;
  return ConstantTimeEqual(AsBytes(passphrase_), AsBytes(passphrase));
}

corvane::Status Identity::SetMailPassword(std::string_view password) {
  std::shared_ptr<const Keys> keys;
  std::string passphrase;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    keys = keys_;
    passphrase = passphrase_;
  }
  if (!keys || passphrase.empty()) {
    SecureWipe(passphrase);
    return Error(kUnlockFirst);
  }
  corvane::Status result = [&]() -> corvane::Status {
    auto hold = LockVault();
    auto vault = LoadVault();
    if (!vault || !*vault) return Error(kNoIdentityYet);
    Vault& v = **vault;
    auto secrets = v.UnlockSecrets(passphrase);
    if (!secrets) return secrets.error();
    replaceSecret(secrets->MailPassword, password);
    // The sealed phrase and the plain fields beside it come from the same file, so a key
    // replaced in the meantime is never paired with the old address.
    if (auto st = SaveSecrets(*secrets, passphrase, v.Email, v.Display, v.Address); !st) return st;
    // Still under the file lock, so memory and file agree whichever request came last.
    std::unique_lock<std::shared_mutex> l(mu_);
    replaceSecret(mail_password_, password);
    return Ok();
  }();
  SecureWipe(passphrase);
  return result;
}

void Identity::adoptDevice(std::shared_ptr<const Keys> keys, std::string email,
                           std::string passphrase, DeviceMarker marker) {
  std::unique_lock<std::shared_mutex> l(mu_);
  keys_ = std::move(keys);
  past_.clear();
  email_ = std::move(email);
  display_.clear();
  replaceSecret(passphrase_, passphrase);
  SecureWipe(passphrase);
  device_ = std::move(marker);
  weak_phrase_ = false;
  org_status_.reset();
  SecureWipe(mail_password_);
}

void Identity::setOrg(std::optional<OrgStatus> status) {
  std::unique_lock<std::shared_mutex> l(mu_);
  org_status_ = std::move(status);
}

}  // namespace corvane::app
