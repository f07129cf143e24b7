#include "app/core/identity.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "protect/email.h"

namespace corvane::app {
namespace {

// Whether the stored phrase counts as weak: made by the early generator, or not a phrase the
// check accepts at all.
bool WeakStoredPhrase(std::string_view phrase) {
  auto checked = CheckPhrase(phrase);
  return !checked || checked->weak;
}

std::vector<std::shared_ptr<const Keys>> DeriveAll(const std::vector<std::string>& phrases) {
  std::vector<std::shared_ptr<const Keys>> out;
  out.reserve(phrases.size());
  for (const auto& p : phrases) out.push_back(DeriveKeys(p));
  return out;
}

void ReplaceSecret(std::string& field, std::string_view value) {
  SecureWipe(field);
  field.assign(value);
}

// No control character (C0, DEL, C1) and no line or paragraph separator, nor a byte that is
// not UTF-8, which a reader could show as either.
bool DisplayNameOK(std::string_view display) {
  if (!ValidUTF8(display)) return false;
  for (char32_t c : ToUTF32(display)) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return false;
  }
  return true;
}

}  // namespace

json::value OrgStatus::ToJSON() const {
  return json::object{
      {"name", name}, {"domain", domain}, {"recovers", recovers}, {"escrowed", escrowed}};
}

Result<Current> Identity::current() const {
  ReaderLock l(mu_);
  if (!keys_) return Error(kLocked);
  return Current{keys_, email_};
}

Result<Current> Identity::AccountKeys() const {
  ReaderLock l(mu_);
  if (!keys_) return Error(kLocked);
  if (device_) return Error(kDeviceRule);
  return Current{keys_, email_};
}

std::vector<std::shared_ptr<const Keys>> Identity::PastKeys() const {
  ReaderLock l(mu_);
  return past_;
}

IdentityView Identity::View() const {
  ReaderLock l(mu_);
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
  ReaderLock l(mu_);
  return device_.has_value();
}

std::optional<DeviceMarker> Identity::device_marker() const {
  ReaderLock l(mu_);
  return device_;
}

corvane::Status Identity::DeviceRule() const {
  if (IsDevice()) return Error(kDeviceRule);
  return Ok();
}

std::string Identity::Display() const {
  ReaderLock l(mu_);
  return display_;
}

std::string Identity::MailPassword() const {
  ReaderLock l(mu_);
  return mail_password_;
}

Result<std::string> Identity::Setup(std::string_view phrase_in, std::string_view passphrase,
                                    std::string_view email_in, std::string_view display) {
  const std::string email = protect::NormalizeEmail(email_in);
  if (!protect::ValidEmail(email)) return Error(kBadEmail);
  if (passphrase.size() < kMinPassphrase) return Error(kShortPassphrase);
  if (!DisplayNameOK(display)) return Error(kBadDisplay);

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
      if (v.device) {
        bool locked;
        {
          ReaderLock l(mu_);
          locked = keys_ == nullptr;
        }
        if (locked) return Error(kLinkedLocked);
      } else if (!EqualFold(v.address, keys->address)) {
        return Error(kOtherKey);
      }
    }
    if (auto st = SaveVaultWithPast(phrase, {}, passphrase, email, display, keys->address); !st)
      return st.error();
    // Memory follows the file before any other change of the file can come in between.
    WriterLock l(mu_);
    changed();
    keys_ = keys;
    email_ = email;
    display_ = std::string(display);
    ReplaceSecret(passphrase_, passphrase);
    weak_phrase_ = weak || WeakStoredPhrase(phrase);
    device_.reset();
  }
  LogInfo("identity set up", {{"address", keys->address}});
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
  auto keys = DeriveKeys(secrets->phrase);
  auto past = DeriveAll(secrets->past_phrases);
  const bool weak = !v.device && WeakStoredPhrase(secrets->phrase);
  {
    WriterLock l(mu_);
    changed();
    keys_ = keys;
    past_ = std::move(past);
    email_ = v.email;
    display_ = v.display;
    device_ = v.device;
    ReplaceSecret(mail_password_, secrets->mail_password);
    ReplaceSecret(passphrase_, passphrase);
    weak_phrase_ = weak;
  }
  hold.unlock();
  LogInfo("identity unlocked", {{"address", keys->address}});
  return std::move(secrets->phrase);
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
    if (v.device) return Error(kDeviceRule);
    auto secrets = v.UnlockSecrets(passphrase);
    if (!secrets) return secrets.error();

    Secrets next;
    next.past_phrases.push_back(secrets->phrase);
    for (const auto& p : secrets->past_phrases) {
      if (next.past_phrases.size() >= kMaxPastPhrases) break;
      next.past_phrases.push_back(p);
    }
    phrase = NewPhrase();
    if (phrase.empty()) return Error(kNoRandomPhrase);
    keys = DeriveKeys(phrase);
    next.phrase = phrase;
    // The stored mail password stays with the identity, so the watcher and the proxy keep
    // working after the replacement.
    next.mail_password = secrets->mail_password;
    if (auto st = SaveSecrets(next, passphrase, v.email, v.display, keys->address); !st)
      return st.error();
    auto past = DeriveAll(next.past_phrases);

    WriterLock l(mu_);
    changed();
    keys_ = keys;
    past_ = std::move(past);
    ReplaceSecret(passphrase_, passphrase);
    weak_phrase_ = false;
    // Replacing the key of a locked identity unlocks it: take what the vault knows.
    if (email_.empty()) {
      email_ = v.email;
      display_ = v.display;
    }
    ReplaceSecret(mail_password_, next.mail_password);
  }
  LogInfo("key replaced", {{"address", keys->address}});
  return phrase;
}

void Identity::Lock() {
  WriterLock l(mu_);
  changed();
  keys_.reset();
  past_.clear();
  SecureWipe(mail_password_);
  SecureWipe(passphrase_);
  device_.reset();
}

bool Identity::PassphraseIs(std::string_view passphrase) const {
  ReaderLock l(mu_);
  if (!keys_ || passphrase_.empty()) return false;
  return ConstantTimeEqual(AsBytes(passphrase_), AsBytes(passphrase));
}

corvane::Status Identity::SetMailPassword(std::string_view password) {
  std::shared_ptr<const Keys> keys;
  std::string passphrase;
  {
    ReaderLock l(mu_);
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
    ReplaceSecret(secrets->mail_password, password);
    // The sealed phrase and the plain fields beside it come from the same file, so a key
    // replaced in the meantime is never paired with the old address.
    if (auto st = SaveSecrets(*secrets, passphrase, v.email, v.display, v.address); !st) return st;
    // Still under the file lock, so memory and file agree whichever request came last.
    WriterLock l(mu_);
    changed();
    ReplaceSecret(mail_password_, password);
    return Ok();
  }();
  SecureWipe(passphrase);
  return result;
}

void Identity::AdoptDevice(std::shared_ptr<const Keys> keys, std::string email,
                           std::string passphrase, DeviceMarker marker) {
  WriterLock l(mu_);
  changed();
  keys_ = std::move(keys);
  past_.clear();
  email_ = std::move(email);
  display_.clear();
  ReplaceSecret(passphrase_, passphrase);
  SecureWipe(passphrase);
  device_ = std::move(marker);
  weak_phrase_ = false;
  org_status_.reset();
  SecureWipe(mail_password_);
}

void Identity::SetOrg(std::optional<OrgStatus> status) {
  WriterLock l(mu_);
  changed();
  org_status_ = std::move(status);
}

}  // namespace corvane::app
