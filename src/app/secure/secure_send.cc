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
#include "protect/secure_notice.h"

namespace corvane::app {
namespace {

constexpr std::string_view kGatewaysPath = "/api/protect/secure/gateways";
constexpr std::string_view kPublishPath = "/api/protect/secure/publish";
constexpr std::string_view kRevokePath = "/api/protect/secure/revoke";
constexpr std::string_view kRepliesPath = "/api/protect/secure/replies?thread=";
constexpr int64_t kMaxDays = 90;

// Serialises every load-change-save of secure-sent.json in this process.
Mutex& sentListMutex() {
  static Mutex mu;
  return mu;
}

// The time in the computer's zone, as the list shows it.
TimePoint localTime(int64_t ns) {
  TimePoint t = TimePoint::FromUnixNano(ns);
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm local {};
  if (localtime_r(&secs, &local) != nullptr) {
    t.utc = false;
    t.offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
  }
  return t;
}

Result<std::vector<std::string>> textList(const json::object& o, std::string_view key) {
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

std::vector<std::string> nonBlank(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (!TrimSpace(s).empty()) out.push_back(s);
  return out;
}

std::string answerError(const json::value& answer) {
  if (!answer.is_object()) return "";
  const json::value* e = answer.as_object().if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : std::string();
}

std::string sentPath() {
  auto p = DataPath(kSecureSentFile);
  return p.ok() ? *p : std::string();
}

// Appends or changes entries under the sent-list lock.
Status updateSent(const std::function<void(std::vector<SecureSent>&)>& change) {
  const std::string path = sentPath();
  if (path.empty()) return Error("the data folder cannot be opened");
  MutexLock lock(sentListMutex());
  std::vector<SecureSent> list = loadSecureSent(path);
  change(list);
  return saveSecureSent(path, std::move(list));
}

}  // namespace

// ---- requests and the list file ----

Result<SecureSendRequest> SecureSendRequest::FromJSON(const json::object& o) {
  SecureSendRequest r;
  for (auto [key, list] : {std::pair{"to", &r.To}, {"cc", &r.Cc}, {"bcc", &r.Bcc}}) {
    auto v = textList(o, key);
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
  r.Subject = std::move(*subject);
  r.Body = std::move(*body);
  r.Passphrase = std::move(*pass);
  r.Days = *days;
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
      r.Attachments.push_back({std::move(*name), std::move(*type), std::move(*data)});
    }
  }
  return r;
}

json::value SecureSent::ToJSON() const {
  json::object o;
  o["id"] = ID;
  json::array to;
  for (const auto& a : To) to.emplace_back(a);
  o["to"] = std::move(to);
  o["created"] = FormatRFC3339(Created);
  o["expires"] = FormatRFC3339(Expires);
  if (!Subject.empty()) o["subject"] = Subject;
  if (Withdrawn) o["withdrawn"] = true;
  return o;
}

Result<SecureSent> SecureSent::FromJSON(const json::value& v) {
  if (!v.is_object()) return Error("a sent entry must be an object");
  const json::object& o = v.as_object();
  SecureSent s;
  auto id = GetString(o, "id");
  auto subject = GetString(o, "subject");
  auto withdrawn = GetBool(o, "withdrawn");
  auto to = textList(o, "to");
  auto created = GetString(o, "created");
  auto expires = GetString(o, "expires");
  if (!id || !subject || !withdrawn || !to || !created || !expires)
    return Error("a sent entry is not readable");
  auto c = ParseRFC3339(*created);
  auto e = ParseRFC3339(*expires);
  if (!c || !e) return Error("a sent entry's times are not readable");
  s.ID = std::move(*id);
  s.Subject = std::move(*subject);
  s.Withdrawn = *withdrawn;
  s.To = std::move(*to);
  s.Created = *c;
  s.Expires = *e;
  return s;
}

json::value SecureSentStatus::ToJSON() const {
  json::object o = Sent.ToJSON().as_object();
  o["state"] = State;
  o["replies"] = Replies;
  return o;
}

std::vector<SecureSent> loadSecureSent(const std::string& path) {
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

Status saveSecureSent(const std::string& path, std::vector<SecureSent> list) {
  if (list.size() > kSecureSentKept) list.erase(list.begin(), list.end() - kSecureSentKept);
  json::array a;
  for (const auto& s : list) a.push_back(s.ToJSON());
  return WriteFileAtomic(path, ToJSONIndented(a, 2) + "\n");
}

// ---- gateways ----

Result<std::vector<protect::ViewerKey>> viewerKeys(const App& app) {
  app.network().refreshGateways();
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
      if (!k || !k->Verify() || !app.network().gatewayTrusted(k->GatewayPub)) continue;
      // A message is sealed once per gateway, for at most 8: the first ones the node lists.
      if (!seen.insert(k->GatewayPub).second) continue;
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
  for (const auto& a : req.Attachments) {
    total += a.Data.size();
    if (total > kSecureMaxAttachmentBytes) return Error(kSecureFilesTooLarge);
  }
  const std::string display = app.identity().Display();

  std::vector<std::string> hidden = nonBlank(req.Bcc);
  if (!hidden.empty()) {
    auto h = protect::normalizeRecipients(hidden, false);
    if (!h) return h.error();
    hidden = std::move(*h);
  }
  std::vector<std::string> visible = nonBlank(req.To);
  for (const auto& c : nonBlank(req.Cc)) visible.push_back(c);
  if (!visible.empty() || hidden.empty()) {
    auto v = protect::normalizeRecipients(visible, false);
    if (!v) return v.error();
    visible = std::move(*v);
  }

  auto own = app.network().identity(cur->email, /*fresh=*/true);
  if (!own) return own.error();
  if (!own->Found || !ASCIIEqualFold(own->Address, cur->keys->Address) || !own->Verified)
    return Error(kSecureUnproven);

  auto gateways = viewerKeys(app);
  if (!gateways) return gateways.error();

  protect::SecurePayload payload;
  payload.FromName = display;
  if (auto to = protect::normalizeRecipients(req.To, true)) payload.To = std::move(*to);
  if (auto cc = protect::normalizeRecipients(req.Cc, true)) payload.Cc = std::move(*cc);
  payload.Subject = req.Subject;
  payload.Body = req.Body;
  payload.Attachments = req.Attachments;

  protect::SecureBuildInput in;
  in.Signing = cur->keys->SigningPrivate();
  in.ReplyPub = cur->keys->EncPub;
  in.From = cur->email;
  in.Payload = std::move(payload);
  in.Recipients = visible;
  in.Hidden = hidden;
  in.Gateways = std::move(*gateways);
  in.Passphrase = req.Passphrase;
  // Outside 0..90 days the build refuses the lifetime; -1 stands for any such value.
  in.Lifetime = req.Days < 0 || req.Days > kMaxDays ? -1 : req.Days * protect::kNanosPerDay;
  in.Now = app.network().Now();
  auto built = protect::BuildSecureMessage(in);
  SecureWipe(in.Signing);
  if (!built) return built.error();
  const protect::SecureMessage& m = built->Message;

  json::value answer;
  if (auto st = app.network().node().postUpload(kPublishPath, m.ToJSON(), &answer); !st)
    return st.error();
  const std::string refusal = answerError(answer);
  const json::value* ok = answer.is_object() ? answer.as_object().if_contains("ok") : nullptr;
  if (!refusal.empty() || ok == nullptr || !ok->is_bool() || !ok->as_bool())
    return Error("the network did not take the message: " + refusal);

  SecureSent entry;
  entry.ID = m.ID;
  entry.To = visible;
  entry.To.insert(entry.To.end(), hidden.begin(), hidden.end());
  entry.Created = localTime(m.TsNano);
  entry.Expires = localTime(m.ExpiresNano);
  entry.Subject = req.Subject;
  if (auto st = updateSent([&](auto& list) { list.push_back(entry); }); !st)
    LogWarning("corvane: the secure link was sent but not listed", {{"reason", st.error().text()}});

  const std::string link =
      protect::SecureLink(ViewerBaseFor(app.network().APIBase()), m.ID, built->LinkKey);
  SecureSendResult out;
  out.Notice = protect::SecureNotice(display, cur->email, link, m.ExpiresNano, m.Pass);
  out.Sent = std::move(entry);
  return out;
}

std::string ViewerBaseFor(std::string_view api, std::string_view default_api,
                          std::string_view viewer) {
  auto trimSlash = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  api = trimSlash(api);
  default_api = trimSlash(default_api);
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
  if (std::string refusal = answerError(answer); !refusal.empty()) return Error(refusal);
  const std::string lower = ToLowerSimple(id);
  return updateSent([&](auto& list) {
    for (auto& s : list)
      if (s.ID == lower) s.Withdrawn = true;
  });
}

std::vector<SecureSentStatus> SecureSentList(const App& app) {
  std::vector<SecureSent> list;
  if (const std::string path = sentPath(); !path.empty()) {
    MutexLock lock(sentListMutex());
    list = loadSecureSent(path);
  }
  const int64_t now = app.network().Now();
  std::vector<SecureSentStatus> out;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    SecureSentStatus s{*it, "waiting", 0};
    if (it->Withdrawn) {
      s.State = "withdrawn";
    } else if (now > it->Expires.UnixNano()) {
      s.State = "expired";
    } else {
      json::value answer;
      if (app.network().node().fetch(std::string(kRepliesPath) + urlEscape(it->ID), false,
                                     &answer) &&
          answer.is_object()) {
        const json::value* r = answer.as_object().if_contains("replies");
        if (r && r->is_array()) s.Replies = static_cast<int64_t>(r->as_array().size());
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
  return json::object{{"notice", sent->Notice}, {"sent", sent->Sent.ToJSON()}};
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
