#include "app/core/app.h"

#include <mutex>
#include <thread>

#include "app/core/data_dir.h"
#include "app/core/kept_file.h"
#include "app/core/org.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "corvane_config.h"
#include "protect/email.h"

namespace corvane::app {
namespace {

// The validator set that authorises gateways, from the build configuration.
std::vector<std::string> builtinValidators() {
  std::vector<std::string> out;
#if defined(CORVANE_CONFIG_HAS_VALIDATORS)
  std::string_view rest = config::kValidators;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    out.emplace_back(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  }
#endif
  return out;
}

// The network's refusal inside an answer object.
Result<std::string> answerError(const json::value& answer) {
  if (!answer.is_object()) return Error("the network's answer is not a JSON object");
  return GetString(answer.as_object(), "error");
}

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

}  // namespace

json::value UpdateInfo::ToJSON() const {
  json::object o;
  o["available"] = Available;
  if (!Version.empty()) o["version"] = Version;
  return o;
}

json::value OrgStatus::ToJSON() const {
  return json::object{
      {"name", Name}, {"domain", Domain}, {"recovers", Recovers}, {"escrowed", Escrowed}};
}

std::shared_ptr<App> App::New(const std::string& base, bool insecure) {
  // The familiar store (loaded from the data folder) joins the App here when it lands.
  auto app = std::shared_ptr<App>(new App(base, insecure));
  // Every set-up and unlock then deposits the phrase with the user's organisation, if it asks.
  InstallEscrow(app);
  return app;
}

App::App(std::string_view base, bool insecure)
    : node_(base, insecure),
      hasher_(std::make_shared<crypto::SHA512Hasher>()),
      gateways_(newGatewayTrust(builtinValidators(), hasher_)) {}

int64_t App::now() const { return now_ ? now_() : NowUnixNano(); }

void App::startEscrow(const std::string& phrase) const {
  if (!escrow_task_) return;
  std::thread(escrow_task_, phrase).detach();
}

Result<Current> App::current() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!keys_) return Error(kLocked);
  return Current{keys_, email_};
}

std::vector<std::shared_ptr<const Keys>> App::pastKeys() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return past_;
}

bool App::IsDevice() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return device_.has_value();
}

std::string App::Display() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return display_;
}

corvane::Status App::deviceRule() const {
  if (IsDevice()) return Error(kDeviceRule);
  return Ok();
}

std::string App::MailPassword() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return mail_password_;
}

json::value App::Status() const { return *status(true); }

std::optional<json::value> App::StatusIfKnown() const { return status(false); }

std::optional<json::value> App::status(bool look_up) const {
  std::shared_ptr<const Keys> keys;
  std::string email, display, address;
  UpdateInfo update;
  bool weak = false, set_up = false;
  std::optional<OrgStatus> org;
  std::optional<DeviceMarker> device;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    keys = keys_;
    email = email_;
    display = display_;
    update = update_;
    if (keys) {
      address = keys->Address;
      weak = weak_phrase_;
      org = org_status_;
      device = device_;
    }
  }
  // The vault file is read after the lock is let go, so that a status poll never holds up a
  // writer (or waits behind one) for the length of a file read. Read after the fields, it exists
  // whenever they show keys: the vault is written before keys are taken.
  auto vault = LoadVault();
  if (vault && *vault) {
    const Vault& v = **vault;
    set_up = true;
    if (!keys && !device) device = v.Device;
    if (email.empty()) email = v.Email;
    if (display.empty()) display = v.Display;
    if (address.empty()) address = v.Address;
  }

  std::string data_dir;
  if (auto dir = DataDir()) data_dir = *dir;

  bool verified = false, paired = false;
  std::string account;  // a device's account, whose ID is not the device's own key address
  if (!email.empty() && !look_up) {
    // Locked or on a device every status looks up; otherwise the kept one may be stale.
    auto kept = device || !keys ? std::nullopt : keptOwnLookup(email, keys, nullptr);
    if (!kept) return std::nullopt;
    verified = kept->Verified;
  } else if (!email.empty()) {
    if (auto remote = statusIdentity(email, device ? nullptr : keys)) {
      verified = remote->Verified;
      if (device && keys) paired = remote->paired(keys.get());
      if (device) account = remote->Address;
    }
  }

  json::object out;
  out["app"] = "corvane";
  out["set_up"] = set_up;
  out["unlocked"] = keys != nullptr;
  if (!email.empty()) out["email"] = email;
  if (!display.empty()) out["display"] = display;
  if (!address.empty()) out["address"] = address;
  out["verified"] = verified;
  if (!data_dir.empty()) out["data_dir"] = data_dir;
  if (weak) out["weak_phrase"] = true;
  if (update.Available) out["update"] = update.ToJSON();
  if (org) out["organisation"] = org->ToJSON();
  if (auto alerts = Alerts(); !alerts.empty()) {
    json::array list;
    for (const auto& a : alerts) list.push_back(a.ToJSON());
    out["alerts"] = std::move(list);
  }
  if (device) {
    json::object d{{"email", device->Email}, {"name", device->Name}, {"paired", paired}};
    if (!account.empty()) d["account"] = account;
    out["device"] = std::move(d);
  }
  return json::value(std::move(out));
}

namespace {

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

Result<PhraseAnswer> App::Setup(std::string_view phrase_in, std::string_view passphrase,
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

  auto published = PublishBinding();
  // Looked at only once the network had its chance to take the binding.
  NudgeMonitor();
  if (!published)
    return PhraseAnswer{phrase, std::string(kPublishFailed) + published.error().text()};
  startEscrow(phrase);
  return PhraseAnswer{phrase, ""};
}

corvane::Status App::Unlock(std::string_view passphrase) {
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
  startEscrow(secrets->Phrase);
  NudgeMonitor();
  return Ok();
}

Result<PhraseAnswer> App::ReplaceKey(std::string_view passphrase) {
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

  auto published = PublishBinding();
  NudgeMonitor();
  if (!published)
    return PhraseAnswer{phrase, std::string(kRepublishFailed) + published.error().text()};
  return PhraseAnswer{phrase, ""};
}

void App::Lock() {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    keys_.reset();
    past_.clear();
    SecureWipe(mail_password_);
    SecureWipe(passphrase_);
    device_.reset();
  }
  // Someone who locks may be about to leave the computer or switch it off.
  FlushKeptFiles();
}

bool App::PassphraseIs(std::string_view passphrase) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!keys_ || passphrase_.empty()) return false;
  return ConstantTimeEqual(AsBytes(passphrase_), AsBytes(passphrase));
}

corvane::Status App::SetMailPassword(std::string_view password) {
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

corvane::Status App::PublishBinding() {
  auto cur = current();
  if (!cur) return cur.error();
  if (auto st = deviceRule(); !st) return st;
  std::string display;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    display = display_;
  }
  const Keys& k = *cur->keys;
  const int64_t ts = now();
  Bytes signable = protect::BindingSignable(cur->email, k.Address, display, k.EdPub, k.EncPub, ts);
  Bytes signature = k.Signing.Sign(signable);
  json::object body{{"email", cur->email},
                    {"address", k.Address},
                    {"display", display},
                    {"ed_pub", Base64Encode(k.EdPub)},
                    {"enc_pub", Base64Encode(k.EncPub)},
                    {"ts_nano", std::to_string(ts)},
                    {"signature", Base64Encode(signature)}};
  json::value answer;
  auto posted = node_.post("/api/protect/publish", body, &answer);
  dropOwnLookup();  // taken or not, the node may hold another binding now
  if (!posted) return posted;
  auto err = answerError(answer);
  if (!err) return err.error();
  if (!err->empty()) return Error(*err);
  return Ok();
}

Result<int64_t> App::RequestVerification() {
  auto cur = current();
  if (!cur) return cur.error();
  if (auto st = deviceRule(); !st) return st.error();
  json::value answer;
  json::object body{{"email", cur->email}, {"address", cur->keys->Address}};
  if (auto st = node_.post("/api/protect/verify", body, &answer); !st) return st.error();
  auto err = answerError(answer);
  if (!err) return err.error();
  if (!err->empty()) return Error(*err);
  auto minutes = GetInt(answer.as_object(), "expires_in_minutes");
  if (!minutes) return minutes.error();
  return *minutes;
}

corvane::Status App::ConfirmVerification(std::string_view code) {
  auto cur = current();
  if (!cur) return cur.error();
  if (auto st = deviceRule(); !st) return st;
  json::value answer;
  json::object body{{"email", cur->email}, {"code", code}};
  auto posted = node_.post("/api/protect/verify", body, &answer);
  dropOwnLookup();
  if (!posted) return posted;
  auto err = answerError(answer);
  if (!err) return err.error();
  if (!err->empty()) return Error(*err);
  NudgeMonitor();
  return Ok();
}

corvane::Status App::RepairPublication() {
  auto cur = current();
  if (!cur) return cur.error();
  if (IsDevice()) return Ok();
  auto remote = identity(cur->email, true);
  if (!remote) {
    LogWarning("could not look up the published binding; it is checked again at the next unlock",
               {{"reason", remote.error().text()}});
    return remote.error();
  }
  if (remote->Found) {
    if (EqualFold(remote->Address, cur->keys->Address)) return Ok();
    bool ours = false;
    for (const auto& k : pastKeys()) ours = ours || EqualFold(remote->Address, k->Address);
    if (!ours) {
      LogInfo("the network holds a key this computer does not know; it is left as it is",
              {{"address", remote->Address}});
      return Ok();
    }
  }
  LogInfo("publishing the binding again", {{"address", cur->keys->Address}});
  auto published = PublishBinding();
  if (published) NudgeMonitor();  // the alert about the unpublished key can end now
  return published;
}

Result<RemoteIdentity> App::identity(std::string_view email, bool fresh) const {
  json::value answer;
  if (auto st = node_.fetch(identityPath(protect::NormalizeEmail(email)), fresh, &answer); !st)
    return st.error();
  identityChecks checks;
  checks.hasher = hasher_.get();
  checks.now = now();
  checks.refreshGateways = [this] { refreshGateways(); };
  checks.trusted = [this](ByteView pub) { return gatewayTrusted(pub); };
  return readIdentityAnswer(answer, email, checks);
}

bool App::DevicePaired() const {
  auto cur = current();
  if (!cur || !IsDevice()) return false;
  auto remote = identity(cur->email, true);
  return remote && remote->paired(cur->keys.get());
}

std::vector<mail::Reader> App::ownReaders(const Keys& keys, std::string_view email) const {
  std::vector<mail::Reader> out{{keys.Address, keys.EncPub}};
  if (IsDevice()) {
    auto account = identity(email, false);
    if (account && account->Found && account->EncPub.size() == crypto::kX25519Size)
      out.push_back({account->Address, account->EncPub});
  }
  return out;
}

void App::refreshGateways() const { app::refreshGateways(gateways_.get(), node_, now()); }

bool App::gatewayTrusted(ByteView pub) const { return app::gatewayTrusted(gateways_.get(), pub); }

void App::SetUpdate(UpdateInfo info) {
  std::unique_lock<std::shared_mutex> l(mu_);
  update_ = std::move(info);
}

void App::setOrg(std::optional<OrgStatus> status) {
  std::unique_lock<std::shared_mutex> l(mu_);
  org_status_ = std::move(status);
}

void App::noteProtect(std::string note) {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    protect_note_ = note;
  }
  LogInfo(note);
}

std::string App::ProtectNote() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return protect_note_;
}

void App::adoptDevice(std::shared_ptr<const Keys> keys, std::string email, std::string passphrase,
                      DeviceMarker marker) {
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

App::~App() {
  StopMonitor();
  FlushKeptFiles();
}

void App::StopMonitor() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(monitor_mu_);
    monitor_stop_ = true;
    t = std::move(monitor_thread_);
  }
  monitor_cv_.notify_all();
  if (t.joinable()) t.join();
}

identityMonitor& App::monitor() const {
  std::lock_guard<std::mutex> l(monitor_mu_);
  if (!monitor_) {
    auto path = DataPath("alerts.json");
    monitor_ = std::make_unique<identityMonitor>(path ? *path : std::string());
  }
  return *monitor_;
}

std::vector<Alert> App::Alerts() const { return monitor().Alerts(); }

void App::NudgeMonitor() {
  dropOwnLookup();  // called after every change to the published identity
  (void)monitor();  // made before the thread, which only reads the pointer
  {
    std::lock_guard<std::mutex> l(monitor_mu_);
    if (monitor_stop_) return;
    monitor_wake_ = true;
    if (!monitor_thread_.joinable()) monitor_thread_ = std::thread([this] { monitorLoop(); });
  }
  monitor_cv_.notify_all();
}

uint64_t App::MonitorCycles() const {
  std::lock_guard<std::mutex> l(monitor_mu_);
  return monitor_cycles_;
}

void App::SetMonitorIntervalForTest(std::chrono::milliseconds interval) {
  {
    std::lock_guard<std::mutex> l(monitor_mu_);
    monitor_interval_ = interval;
  }
  monitor_cv_.notify_all();
}

void App::monitorLoop() {
  std::unique_lock<std::mutex> l(monitor_mu_);
  while (!monitor_stop_) {
    monitor_wake_ = false;
    l.unlock();
    checkOwnIdentity();
    l.lock();
    ++monitor_cycles_;
    monitor_cv_.wait_for(l, monitor_interval_, [this] { return monitor_stop_ || monitor_wake_; });
  }
}

void App::checkOwnIdentity() {
  auto cur = current();
  // A device holds no key of the account to compare with; its account computer watches.
  if (!cur || IsDevice()) return;
  const uint64_t generation = ownLookupGeneration();
  auto remote = identity(cur->email, /*fresh=*/true);
  if (!remote) return;  // an unreachable network is no alert
  auto still = current();
  if (!still || still->keys != cur->keys) return;  // locked or replaced meanwhile
  const Keys& k = *cur->keys;
  ownIdentity self{cur->email, k.Address, k.EdPub, {}};
  for (const auto& past : pastKeys())
    if (past) self.past.push_back(past->Address);
  monitor().Observe(self, *remote, now());
  keepOwnLookup(cur->email, cur->keys, *remote, generation);
}

Result<RemoteIdentity> App::statusIdentity(const std::string& email,
                                           const std::shared_ptr<const Keys>& keys) const {
  if (!keys) return identity(email, true);  // locked, or a device waiting to be paired
  uint64_t generation;
  if (auto kept = keptOwnLookup(email, keys, &generation)) return *kept;
  auto remote = identity(email, true);
  if (remote) keepOwnLookup(email, keys, *remote, generation);
  return remote;
}

std::optional<RemoteIdentity> App::keptOwnLookup(const std::string& email,
                                                 const std::shared_ptr<const Keys>& keys,
                                                 uint64_t* generation) const {
  std::chrono::milliseconds period;
  {
    std::lock_guard<std::mutex> l(monitor_mu_);
    period = monitor_interval_;
  }
  std::lock_guard<std::mutex> l(own_mu_);
  if (generation) *generation = own_generation_;
  if (own_lookup_ && own_lookup_->keys == keys && own_lookup_->email == email &&
      std::chrono::steady_clock::now() - own_lookup_->at <= period)
    return own_lookup_->remote;
  return std::nullopt;
}

void App::keepOwnLookup(const std::string& email, const std::shared_ptr<const Keys>& keys,
                        const RemoteIdentity& remote, uint64_t generation) const {
  std::lock_guard<std::mutex> l(own_mu_);
  // A look-up that began before the identity may have changed says nothing of it now.
  if (generation != own_generation_) return;
  own_lookup_ = OwnLookup{email, keys, remote, std::chrono::steady_clock::now()};
}

void App::dropOwnLookup() const {
  std::lock_guard<std::mutex> l(own_mu_);
  own_lookup_.reset();
  ++own_generation_;
}

uint64_t App::ownLookupGeneration() const {
  std::lock_guard<std::mutex> l(own_mu_);
  return own_generation_;
}

Result<int64_t> App::Republish(std::string* verify_error) {
  if (auto st = PublishBinding(); !st) return st.error();
  auto minutes = RequestVerification();
  NudgeMonitor();
  if (!minutes) {
    if (verify_error) *verify_error = minutes.error().text();
    return int64_t{0};
  }
  return *minutes;
}

}  // namespace corvane::app
