#include "app/secure/secure_send.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "app/core/app.h"
#include "app/core/data_dir.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "corvane_config.h"
#include "protect/secure_build.h"
#include "protect/secure_link.h"
#include "protect/secure_notice.h"

namespace corvane::app {
namespace {

constexpr std::string_view kGatewaysPath = "/api/protect/secure/gateways";
constexpr std::string_view kPublishPath = "/api/protect/secure/publish";
constexpr std::string_view kRevokePath = "/api/protect/secure/revoke";
constexpr std::string_view kRepliesPath = "/api/protect/secure/replies?thread=";
constexpr int64_t kMaxDays = 90;

// Serialises every load-change-save of secure-sent.json in this process.
Mutex& SentListMutex() {
  static Mutex mu;
  return mu;
}

// The time in the computer's zone, as the list shows it.
TimePoint LocalTime(int64_t ns) {
  TimePoint t = TimePoint::FromUnixNano(ns);
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm local {};
  if (localtime_r(&secs, &local) != nullptr) {
    t.utc = false;
    t.offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
  }
  return t;
}

Result<std::vector<std::string>> TextList(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = FindFold(o, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Error(std::string(key) + " must be a list of texts");
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return Error(std::string(key) + " must be a list of texts");
    out.emplace_back(e.as_string());
  }
  return out;
}

std::vector<std::string> NonBlank(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (!TrimSpace(s).empty()) out.push_back(s);
  return out;
}

std::string AnswerError(const json::value& answer) {
  if (!answer.is_object()) return "";
  const json::value* e = answer.as_object().if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : std::string();
}

std::string SentPath() {
  auto p = DataPath(kSecureSentFile);
  return p.ok() ? *p : std::string();
}

// Appends or changes entries under the sent-list lock.
Status UpdateSent(const std::function<void(std::vector<SecureSent>&)>& change) {
  const std::string path = SentPath();
  if (path.empty()) return Error("the data folder cannot be opened");
  MutexLock lock(SentListMutex());
  std::vector<SecureSent> list = LoadSecureSent(path);
  change(list);
  return SaveSecureSent(path, std::move(list));
}

}  // namespace

// ---- requests and the list file ----

Result<SecureSendRequest> SecureSendRequest::FromJSON(const json::object& o) {
  SecureSendRequest r;
  for (auto [key, list] : {std::pair{"to", &r.to}, {"cc", &r.cc}, {"bcc", &r.bcc}}) {
    auto v = TextList(o, key);
    if (!v) return v.error();
    *list = std::move(*v);
  }
  auto subject = GetString(o, "subject", true);
  if (!subject) return subject.error();
  auto body = GetString(o, "body", true);
  if (!body) return body.error();
  auto pass = GetString(o, "passphrase", true);
  if (!pass) return pass.error();
  auto days = GetInt(o, "days", true);
  if (!days) return days.error();
  r.subject = std::move(*subject);
  r.body = std::move(*body);
  r.passphrase = std::move(*pass);
  r.days = *days;
  if (const json::value* files = FindFold(o, "attachments"); files && !files->is_null()) {
    if (!files->is_array()) return Error("attachments must be a list");
    for (const auto& f : files->as_array()) {
      if (!f.is_object()) return Error("each attachment must be an object");
      auto name = GetString(f.as_object(), "name", true);
      auto type = GetString(f.as_object(), "type", true);
      auto data = GetBase64(f.as_object(), "data", true);
      if (!name) return name.error();
      if (!type) return type.error();
      if (!data) return data.error();
      r.attachments.push_back({std::move(*name), std::move(*type), std::move(*data)});
    }
  }
  return r;
}

json::value SecureSent::ToJSON() const {
  json::object o;
  o["id"] = id;
  json::array to_list;
  for (const auto& a : to) to_list.emplace_back(a);
  o["to"] = std::move(to_list);
  o["created"] = FormatRFC3339(created);
  o["expires"] = FormatRFC3339(expires);
  if (!subject.empty()) o["subject"] = subject;
  if (withdrawn) o["withdrawn"] = true;
  return o;
}

Result<SecureSent> SecureSent::FromJSON(const json::value& v) {
  if (!v.is_object()) return Error("a sent entry must be an object");
  const json::object& o = v.as_object();
  SecureSent s;
  auto id = GetString(o, "id");
  auto subject = GetString(o, "subject");
  auto withdrawn = GetBool(o, "withdrawn");
  auto to = TextList(o, "to");
  auto created = GetString(o, "created");
  auto expires = GetString(o, "expires");
  if (!id || !subject || !withdrawn || !to || !created || !expires)
    return Error("a sent entry is not readable");
  auto c = ParseRFC3339(*created);
  auto e = ParseRFC3339(*expires);
  if (!c || !e) return Error("a sent entry's times are not readable");
  s.id = std::move(*id);
  s.subject = std::move(*subject);
  s.withdrawn = *withdrawn;
  s.to = std::move(*to);
  s.created = *c;
  s.expires = *e;
  return s;
}

json::value SecureSentStatus::ToJSON() const {
  json::object o = sent.ToJSON().as_object();
  o["state"] = state;
  o["replies"] = replies;
  return o;
}

std::vector<SecureSent> LoadSecureSent(const std::string& path) {
  std::vector<SecureSent> out;
  auto text = ReadFile(path);
  if (!text) return out;
  auto v = ParseJSON(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    // One damaged entry is skipped rather than losing the whole list.
    if (auto s = SecureSent::FromJSON(e)) out.push_back(std::move(*s));
  }
  return out;
}

Status SaveSecureSent(const std::string& path, std::vector<SecureSent> list) {
  if (list.size() > kSecureSentKept) list.erase(list.begin(), list.end() - kSecureSentKept);
  json::array a;
  for (const auto& s : list) a.push_back(s.ToJSON());
  return WriteFileAtomic(path, ToJSONIndented(a, 2) + "\n");
}

// ---- gateways ----

Result<std::vector<protect::ViewerKey>> ViewerKeys(const App& app) {
  app.network().RefreshGateways();
  json::value answer;
  if (auto st = app.network().node().fetch(kGatewaysPath, /*fresh=*/false, &answer); !st)
    return st.error();
  std::vector<protect::ViewerKey> out;
  std::set<Bytes> seen;
  const json::value* list =
      answer.is_object() ? answer.as_object().if_contains("gateways") : nullptr;
  if (list != nullptr && list->is_array()) {
    for (const auto& e : list->as_array()) {
      auto k = protect::ViewerKey::FromJSON(e);
      if (!k || !k->Verify() || !app.network().GatewayTrusted(k->gateway_pub)) continue;
      // A message is sealed once per gateway, for at most 8: the first ones the node lists.
      if (!seen.insert(k->gateway_pub).second) continue;
      if (out.size() == protect::kSecureMaxGates) break;
      out.push_back(std::move(*k));
    }
  }
  if (out.empty()) return Error(kSecureNoGateway);
  return out;
}

// ---- sending ----

Result<SecureSendResult> SendSecure(const App& app, const SecureSendRequest& req) {
  auto cur = app.identity().current();
  if (!cur) return cur.error();
  if (app.identity().IsDevice()) return Error(kDeviceRule);
  size_t total = 0;
  for (const auto& a : req.attachments) {
    total += a.data.size();
    if (total > kSecureMaxAttachmentBytes) return Error(kSecureFilesTooLarge);
  }
  const std::string display = app.identity().Display();

  std::vector<std::string> hidden = NonBlank(req.bcc);
  if (!hidden.empty()) {
    auto h = protect::NormalizeRecipients(hidden, false);
    if (!h) return h.error();
    hidden = std::move(*h);
  }
  std::vector<std::string> visible = NonBlank(req.to);
  for (const auto& c : NonBlank(req.cc)) visible.push_back(c);
  if (!visible.empty() || hidden.empty()) {
    auto v = protect::NormalizeRecipients(visible, false);
    if (!v) return v.error();
    visible = std::move(*v);
  }

  auto own = app.network().identity(cur->email, /*fresh=*/true);
  if (!own) return own.error();
  if (!own->found || !ASCIIEqualFold(own->address, cur->keys->address) || !own->verified)
    return Error(kSecureUnproven);

  auto gateways = ViewerKeys(app);
  if (!gateways) return gateways.error();

  protect::SecurePayload payload;
  payload.from_name = display;
  if (auto to = protect::NormalizeRecipients(req.to, true)) payload.to = std::move(*to);
  if (auto cc = protect::NormalizeRecipients(req.cc, true)) payload.cc = std::move(*cc);
  payload.subject = req.subject;
  payload.body = req.body;
  payload.attachments = req.attachments;

  protect::SecureBuildInput in;
  in.signing = cur->keys->SigningPrivate();
  in.reply_pub = cur->keys->enc_pub;
  in.from = cur->email;
  in.payload = std::move(payload);
  in.recipients = visible;
  in.hidden = hidden;
  in.gateways = std::move(*gateways);
  in.passphrase = req.passphrase;
  // Outside 0..90 days the build refuses the lifetime; -1 stands for any such value.
  in.lifetime = req.days < 0 || req.days > kMaxDays ? -1 : req.days * protect::kNanosPerDay;
  in.now = app.network().Now();
  auto built = protect::BuildSecureMessage(in);
  SecureWipe(in.signing);
  if (!built) return built.error();
  const protect::SecureMessage& m = built->message;

  json::value answer;
  if (auto st = app.network().node().PostUpload(kPublishPath, m.ToJSON(), &answer); !st)
    return st.error();
  const std::string refusal = AnswerError(answer);
  const json::value* ok = answer.is_object() ? answer.as_object().if_contains("ok") : nullptr;
  if (!refusal.empty() || ok == nullptr || !ok->is_bool() || !ok->as_bool())
    return Error("the network did not take the message: " + refusal);

  SecureSent entry;
  entry.id = m.id;
  entry.to = visible;
  entry.to.insert(entry.to.end(), hidden.begin(), hidden.end());
  entry.created = LocalTime(m.ts_nano);
  entry.expires = LocalTime(m.expires_nano);
  entry.subject = req.subject;
  if (auto st = UpdateSent([&](auto& list) { list.push_back(entry); }); !st)
    LogWarning("corvane: the secure link was sent but not listed", {{"reason", st.error().text()}});

  const std::string link =
      protect::SecureLink(ViewerBaseFor(app.network().APIBase()), m.id, built->link_key);
  SecureSendResult out;
  out.notice = protect::SecureNotice(display, cur->email, link, m.expires_nano, m.pass);
  out.sent = std::move(entry);
  return out;
}

std::string ViewerBaseFor(std::string_view api, std::string_view default_api,
                          std::string_view viewer) {
  auto trim_slash = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  api = trim_slash(api);
  default_api = trim_slash(default_api);
  const bool under = !default_api.empty() && viewer.starts_with(default_api) &&
                     (viewer.size() == default_api.size() || viewer[default_api.size()] == '/');
  if (!under || api.empty()) return std::string(viewer);
  return std::string(api) + std::string(viewer.substr(default_api.size()));
}

std::string ViewerBaseFor(std::string_view api) {
  return ViewerBaseFor(api, config::kDefaultAPI, config::kViewerBase);
}

Status RevokeSecure(const App& app, std::string_view id) {
  auto cur = app.identity().current();
  if (!cur) return cur.error();
  if (app.identity().IsDevice()) return Error(kDeviceRule);
  Bytes signing = cur->keys->SigningPrivate();
  auto rev = protect::NewSecureRevocation(signing, id, app.network().Now());
  SecureWipe(signing);
  if (!rev) return rev.error();
  json::value answer;
  if (auto st = app.network().node().post(kRevokePath, rev->ToJSON(), &answer); !st)
    return st.error();
  if (std::string refusal = AnswerError(answer); !refusal.empty()) return Error(refusal);
  const std::string lower = ToLowerSimple(id);
  return UpdateSent([&](auto& list) {
    for (auto& s : list)
      if (s.id == lower) s.withdrawn = true;
  });
}

std::vector<SecureSentStatus> SecureSentList(const App& app) {
  std::vector<SecureSent> list;
  if (const std::string path = SentPath(); !path.empty()) {
    MutexLock lock(SentListMutex());
    list = LoadSecureSent(path);
  }
  const int64_t now = app.network().Now();
  std::vector<SecureSentStatus> out;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    SecureSentStatus s{*it, "waiting", 0};
    if (it->withdrawn) {
      s.state = "withdrawn";
    } else if (now > it->expires.UnixNano()) {
      s.state = "expired";
    } else {
      json::value answer;
      if (app.network().node().fetch(std::string(kRepliesPath) + URLEscape(it->id), false,
                                     &answer) &&
          answer.is_object()) {
        const json::value* r = answer.as_object().if_contains("replies");
        if (r && r->is_array()) s.replies = static_cast<int64_t>(r->as_array().size());
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---- routes ----

Result<json::value> HandleSecureSend(const App& app, const json::object& req) {
  auto r = SecureSendRequest::FromJSON(req);
  if (!r) return r.error();
  auto sent = SendSecure(app, *r);
  if (!sent) return sent.error();
  return json::object{{"notice", sent->notice}, {"sent", sent->sent.ToJSON()}};
}

Result<json::value> HandleSecureList(const App& app) {
  json::array list;
  for (const auto& s : SecureSentList(app)) list.push_back(s.ToJSON());
  return json::object{{"sent", std::move(list)}};
}

Result<json::value> HandleSecureRevoke(const App& app, const json::object& req) {
  auto id = GetString(req, "id", true);
  if (!id) return id.error();
  if (auto st = RevokeSecure(app, *id); !st) return st.error();
  return json::object{{"withdrawn", true}};
}

}  // namespace corvane::app
