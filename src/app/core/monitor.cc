#include "app/core/monitor.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"

namespace corvane::app {
namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool FileShape(const json::value& v) { return v.is_object(); }

std::string DetailFor(std::string_view kind, const std::string& email, int64_t since,
                      const std::string& extra) {
  const std::string when = AlertTime(since);
  if (kind == kAlertKey) {
    return "Someone published another key for " + email + " on the Kelvora network (" + when +
           "). People who look you up may now get a key that is not yours. Publish your key "
           "again and confirm your mailbox.";
  }
  if (kind == kAlertMissing) {
    return "The Kelvora network no longer lists your key for " + email + " (" + when +
           "). People cannot check your signatures or write to you encrypted. Publish your key "
           "again and confirm your mailbox.";
  }
  if (kind == kAlertUnpublished) {
    return "Your new key is not published yet (" + when + "): people who look up " + email +
           " on the Kelvora network still get your previous key, so they cannot check your "
           "signatures or write to you encrypted. Publish your key now and confirm your mailbox.";
  }
  if (kind == kAlertProof) {
    return "The confirmation of your mailbox " + email + " is no longer on the Kelvora network (" +
           when + "). People who check your mail may now be told your key is unconfirmed. "
           "Confirm your mailbox again.";
  }
  return "A device you did not link" + (extra.empty() ? std::string() : ", \"" + extra + "\",") +
         " is listed for " + email + " on the Kelvora network (" + when +
         "). Publish your key again and check your devices in Settings.";
}

}  // namespace

json::value Alert::ToJSON() const {
  json::object o{{"kind", kind},
                 {"since", FormatRFC3339(TimePoint::FromUnixNano(since), 0)},
                 {"detail", detail}};
  if (!action.empty()) o["action"] = action;
  return o;
}

std::string AlertTime(int64_t nanos) {
  const time_t secs = static_cast<time_t>(nanos / kNanosPerSecond);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return FormatRFC3339(TimePoint::FromUnixNano(nanos), 0);
  char out[64];
  std::snprintf(out, sizeof out, "%d %s %04d, %02d:%02d", local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return out;
}

IdentityMonitor::IdentityMonitor(std::string path)
    : file_(std::move(path), "identity alerts", kAlertsFileLimit) {
  load();
}

void IdentityMonitor::load() {
  auto doc = file_.Load(FileShape);
  if (!doc) return;
  // Only the constructor loads; the lock keeps the analysis whole.
  MutexLock lock(mu_);
  const json::object& o = doc->as_object();
  auto address = GetString(o, "address");
  auto verified = GetBool(o, "verified");
  const json::value* list = o.if_contains("alerts");
  if (!address || !verified || (list != nullptr && !list->is_array())) {
    file_.SetAside("not an alerts file");
    return;
  }
  address_ = *address;
  verified_ = *verified;
  if (list == nullptr) return;
  for (const auto& item : list->as_array()) {
    if (!item.is_object()) continue;
    const json::object& a = item.as_object();
    auto kind = GetString(a, "kind");
    auto detail = GetString(a, "detail");
    auto since = GetString(a, "since");
    if (!kind || !detail || !since) continue;
    auto t = ParseRFC3339(*since);
    if (!t) continue;
    std::string action;
    if (auto a_action = GetString(a, "action")) action = *a_action;
    alerts_.push_back(Alert{*kind, t->UnixNano(), *detail, action});
  }
}

std::vector<Alert> IdentityMonitor::Alerts() const {
  MutexLock l(mu_);
  return alerts_;
}

void IdentityMonitor::Observe(const OwnIdentity& self, const RemoteIdentity& remote, int64_t now) {
  std::vector<std::pair<std::string, std::string>> found;  // kind, extra
  const bool ours = remote.found && EqualFold(remote.address, self.address);
  const bool past = remote.found && !ours &&
                    std::any_of(self.past.begin(), self.past.end(),
                                [&](const std::string& a) { return EqualFold(a, remote.address); });
  if (!remote.found) {
    found.emplace_back(kAlertMissing, "");
  } else if (past) {
    found.emplace_back(kAlertUnpublished, "");
  } else if (!ours) {
    found.emplace_back(kAlertKey, "");
  }
  bool baseline;
  {
    MutexLock l(mu_);
    baseline = EqualFold(address_, self.address) && verified_;
  }
  if (ours && baseline && !remote.verified) found.emplace_back(kAlertProof, "");
  if (ours) {
    for (const auto& cert : remote.devices) {
      if (cert && cert->account_pub != self.ed_pub) found.emplace_back(kAlertDevice, cert->name);
    }
  }

  std::vector<Alert> fresh;
  bool changed = false;
  {
    MutexLock l(mu_);
    version_.fetch_add(1, std::memory_order_acq_rel);
    if (!EqualFold(address_, self.address)) {
      // Another identity (set up anew, or a replaced key): its own baseline, no old alerts.
      changed = !alerts_.empty() || !address_.empty();
      alerts_.clear();
      address_ = self.address;
      verified_ = false;
    }
    std::vector<Alert> next;
    for (const auto& entry : found) {
      // Not a structured binding: clang 14 (the fuzz build) cannot capture one in a lambda.
      const auto& kind = entry.first;
      const auto& extra = entry.second;
      if (std::any_of(next.begin(), next.end(), [&](const Alert& a) { return a.kind == kind; }))
        continue;
      auto held = std::find_if(alerts_.begin(), alerts_.end(),
                               [&](const Alert& a) { return a.kind == kind; });
      if (held != alerts_.end()) {
        next.push_back(*held);
      } else {
        next.push_back(Alert{kind, now, DetailFor(kind, self.email, now, extra),
                             kind == kAlertProof ? kVerifyRoute : kRepublishRoute});
        fresh.push_back(next.back());
      }
    }
    if (next.size() != alerts_.size() || !fresh.empty()) changed = true;
    alerts_ = std::move(next);
    // Confirmed once, expected from then on; the proof alert itself ends only when it is back.
    if (ours && remote.verified && !verified_) {
      verified_ = true;
      changed = true;
    }
    if (changed) ++changes_;
  }
  for (const auto& a : fresh) LogWarning("identity alert: " + a.detail, {{"kind", a.kind}});
  if (changed) save();
}

void IdentityMonitor::save() {
  std::string bytes;
  uint64_t snapshot;
  {
    MutexLock l(mu_);
    json::array list;
    for (const auto& a : alerts_) list.push_back(a.ToJSON());
    bytes = ToJSON(json::object{{"address", address_}, {"verified", verified_}, {"alerts", list}});
    snapshot = changes_;
  }
  file_.Save(bytes, snapshot);
}

}  // namespace corvane::app
