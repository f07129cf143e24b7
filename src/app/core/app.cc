#include "app/core/app.h"

#include <thread>

#include "app/core/check_stores.h"
#include "app/core/data_dir.h"
#include "app/core/devices.h"
#include "app/core/identity.h"
#include "app/core/identity_watch.h"
#include "app/core/kept_file.h"
#include "app/core/network.h"
#include "app/core/org.h"
#include "app/core/publisher.h"
#include "app/core/status_notes.h"
#include "app/core/vault.h"

namespace corvane::app {

std::shared_ptr<App> App::New(const std::string& base, bool insecure) {
  auto app = std::shared_ptr<App>(new App(base, insecure));
  // Every set-up and unlock then deposits the phrase with the user's organisation, if it asks.
  InstallEscrow(app);
  return app;
}

App::App(std::string_view base, bool insecure)
    : network_(std::make_unique<Network>(base, insecure)),
      identity_(std::make_unique<Identity>()),
      watch_(std::make_unique<IdentityWatch>(*identity_, *network_)),
      publisher_(std::make_unique<Publisher>(*identity_, *network_, *watch_)),
      links_(std::make_unique<DeviceLinks>(*identity_, *network_)),
      stores_(std::make_unique<CheckStores>()),
      notes_(std::make_unique<StatusNotes>()) {}

App::~App() {
  watch_->StopMonitor();
  FlushKeptFiles();
}

void App::StartEscrow(const std::string& phrase) const {
  if (!escrow_task_) return;
  std::thread(escrow_task_, phrase).detach();
}

json::value App::Status() const { return *status(true, nullptr); }

std::optional<std::string> App::StatusTextIfKnown() const {
  // Read before the status is built: a change made meanwhile shows in the next call's key.
  StatusKey key{identity_->Version(), notes_->Version(), watch_->StatusVersion(), {}};
  auto stamp = StampVault();
  const auto now = std::chrono::steady_clock::now();
  if (stamp) {
    key.vault = std::move(*stamp);
    MutexLock l(status_mu_);
    if (kept_status_ && kept_status_->key == key && now <= kept_status_->until)
      return kept_status_->text;
  }
  auto until = std::chrono::steady_clock::time_point::max();
  auto v = status(false, &until);
  if (!v) return std::nullopt;
  std::string text = ToJSON(*v);
  if (stamp && key.vault.settled) {
    MutexLock l(status_mu_);
    kept_status_ = KeptStatus{std::move(key), text, until};
  }
  return text;
}

std::optional<json::value> App::status(bool look_up,
                                       std::chrono::steady_clock::time_point* until) const {
  IdentityView view = identity_->View();
  std::shared_ptr<const Keys>& keys = view.keys;
  std::string& email = view.email;
  std::string& display = view.display;
  std::optional<DeviceMarker>& device = view.device;
  std::string address = keys ? keys->address : std::string();
  bool set_up = false;
  const UpdateInfo update = notes_->Update();
  // The vault file is read after the identity's lock is let go, so that a status poll never
  // holds up a writer (or waits behind one) for the length of a file read. Read after the
  // fields, it exists whenever they show keys: the vault is written before keys are taken.
  auto vault = LoadVault();
  if (vault && *vault) {
    const Vault& v = **vault;
    set_up = true;
    if (!keys && !device) device = v.device;
    if (email.empty()) email = v.email;
    if (display.empty()) display = v.display;
    if (address.empty()) address = v.address;
  }

  std::string data_dir;
  if (auto dir = DataDir()) data_dir = *dir;

  bool verified = false, paired = false;
  std::string account;  // a device's account, whose ID is not the device's own key address
  if (!email.empty() && !look_up) {
    // Locked or on a device every status looks up; otherwise the kept one may be stale.
    auto kept = device || !keys ? std::nullopt : watch_->KeptOwnLookup(email, keys, nullptr, until);
    if (!kept) return std::nullopt;
    verified = kept->verified;
  } else if (!email.empty()) {
    if (auto remote = watch_->StatusIdentity(email, device ? nullptr : keys)) {
      verified = remote->verified;
      if (device && keys) paired = remote->paired(keys.get());
      if (device) account = remote->address;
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
  if (view.weak_phrase) out["weak_phrase"] = true;
  if (update.available) out["update"] = update.ToJSON();
  if (view.org) out["organisation"] = view.org->ToJSON();
  if (auto alerts = watch_->Alerts(); !alerts.empty()) {
    json::array list;
    for (const auto& a : alerts) list.push_back(a.ToJSON());
    out["alerts"] = std::move(list);
  }
  if (device) {
    json::object d{{"email", device->email}, {"name", device->name}, {"paired", paired}};
    if (!account.empty()) d["account"] = account;
    out["device"] = std::move(d);
  }
  return json::value(std::move(out));
}

Result<PhraseAnswer> App::Setup(std::string_view phrase_in, std::string_view passphrase,
                                std::string_view email, std::string_view display) {
  auto phrase = identity_->Setup(phrase_in, passphrase, email, display);
  if (!phrase) return phrase.error();
  auto published = publisher_->PublishBinding();
  // Looked at only once the network had its chance to take the binding.
  watch_->NudgeMonitor();
  if (!published)
    return PhraseAnswer{*phrase, std::string(kPublishFailed) + published.error().text()};
  StartEscrow(*phrase);
  return PhraseAnswer{*phrase, ""};
}

corvane::Status App::Unlock(std::string_view passphrase) {
  auto phrase = identity_->Unlock(passphrase);
  if (!phrase) return phrase.error();
  StartEscrow(*phrase);
  SecureWipe(*phrase);
  watch_->NudgeMonitor();
  return Ok();
}

Result<PhraseAnswer> App::ReplaceKey(std::string_view passphrase) {
  auto phrase = identity_->ReplaceKey(passphrase);
  if (!phrase) return phrase.error();
  auto published = publisher_->PublishBinding();
  watch_->NudgeMonitor();
  if (!published)
    return PhraseAnswer{*phrase, std::string(kRepublishFailed) + published.error().text()};
  return PhraseAnswer{*phrase, ""};
}

void App::Lock() {
  identity_->Lock();
  // Someone who locks may be about to leave the computer or switch it off.
  FlushKeptFiles();
}

}  // namespace corvane::app
