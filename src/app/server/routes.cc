// The route table: every guarded route and the handler it reaches.
#include <thread>

#include "app/core/app.h"
#include "app/core/autounlock.h"
#include "app/core/check_stores.h"
#include "app/core/devices.h"
#include "app/core/familiar.h"
#include "app/core/handlers.h"
#include "app/core/identity.h"
#include "app/core/publisher.h"
#include "app/discovery/discovery.h"
#include "app/incoming/check.h"
#include "app/incoming/imap_proxy.h"
#include "app/incoming/watcher.h"
#include "app/outgoing/protect_text.h"
#include "app/outgoing/smtp_proxy.h"
#include "app/platform/autostart.h"
#include "app/secure/secure_replies.h"
#include "app/secure/secure_send.h"
#include "app/server/server.h"

namespace corvane::app {

namespace {

using Request = const json::object&;

// The familiar-senders route works on the App's two stores.
Result<json::value> FamiliarRoute(App* app, Call& c) {
  return HandleFamiliar(app->stores().familiar(), app->stores().signers(), c);
}

// Adapters from a handler's own form to a route's. `F` takes the request, decoded as a JSON
// object (POST only: Call::Decode refuses other methods).
template <class F>
Handler WithRequest(F f) {
  return [f = std::move(f)](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return Result<json::value>(f(*req));
  };
}
// `F` takes nothing; the request still has to be a POST with a JSON object or no body.
template <class F>
Handler Posted(F f) {
  return [f = std::move(f)](Call& c) -> Result<json::value> {
    if (auto req = c.Decode(); !req) return req.error();
    return Result<json::value>(f());
  };
}
// `F` takes nothing, whatever the method; the body is not read.
template <class F>
Handler Plain(F f) {
  return [f = std::move(f)](Call&) -> Result<json::value> { return Result<json::value>(f()); };
}
// Refuses anything but POST before `h` sees the request.
Handler PostRequired(Handler h) {
  return [h = std::move(h)](Call& c) -> Result<json::value> {
    if (c.method() != "POST") return Error("POST required");
    return h(c);
  };
}

// The same for the handlers that act on the App or one of its parts: `F(part, request)` and
// `F(part)`.
template <auto F, class Part>
Handler AppRequest(Part& part) {
  return WithRequest([&part](const json::object& req) { return F(part, req); });
}
template <auto F, class Part>
Handler AppPosted(Part& part) {
  return Posted([&part] { return F(part); });
}
template <auto F, class Part>
Handler AppPlain(Part& part) {
  return Plain([&part] { return F(part); });
}

}  // namespace

void Server::RegisterRoutes() {
  App& app = *app_;
  DeviceLinks& links = app.links();
  Publisher& publisher = app.publisher();
  Route("/api/session/code", PostRequired(Plain([this] { return SessionCode(); })));
  Route("/api/status", Plain([&app] { return app.Status(); }),
        [&app](Call&) { return app.StatusTextIfKnown(); });
  Route("/api/setup", AppRequest<HandleSetup>(app));
  Route("/api/setup-device", AppRequest<HandleSetupDevice>(links));
  Route("/api/link/status", AppPlain<HandleLinkStatus>(links));
  Route("/api/link/restart", AppPosted<HandleLinkRestart>(links));
  Route("/api/link/requests", AppPlain<HandleLinkRequests>(links));
  Route("/api/link/answer", AppRequest<HandleLinkAnswer>(links));
  Route("/api/link/confirm", AppRequest<HandleLinkConfirm>(links));
  Route("/api/link/refuse", AppRequest<HandleLinkRefuse>(links));
  Route("/api/devices", AppPlain<HandleDevices>(links));
  Route("/api/devices/revoke", AppRequest<HandleRevokeDevice>(links));
  Route("/api/unlock", WithRequest([this](Request r) { return unlock(r); }));
  Route("/api/replace-key", AppRequest<HandleReplaceKey>(app));
  Route("/api/lock", Plain([this] { return lock(); }));
  Route("/api/verify/request", AppPlain<HandleVerifyRequest>(publisher));
  Route("/api/identity/republish", AppPosted<HandleRepublish>(publisher));
  Route("/api/verify/confirm", AppRequest<HandleVerifyConfirm>(publisher));
  Route("/api/protect", AppRequest<HandleProtect>(app));
  Route("/api/check", AppRequest<HandleCheck>(app));
  Route("/api/watch/start", WithRequest([this](Request r) { return WatchStart(r); }));
  Route("/api/watch/stop", Plain([this] { return HandleWatchStop(TakeWatcher()); }));
  Route("/api/watch/status", Plain([this] { return HandleWatchStatus(*app_, CurrentWatcher()); }));
  Route("/api/autounlock", Plain([] { return HandleAutoUnlockStatus(); }));
  Route("/api/autounlock/set", PostRequired(AppRequest<HandleAutoUnlockSet>(app.identity())));
  Route("/api/secure/send", PostRequired(AppRequest<HandleSecureSend>(app)));
  Route("/api/secure/list", AppPlain<HandleSecureList>(app));
  Route("/api/secure/replies", AppRequest<HandleSecureReplies>(app));
  Route("/api/secure/revoke", PostRequired(AppRequest<HandleSecureRevoke>(app)));
  Route("/api/discover", WithRequest([](Request r) { return HandleDiscover(r); }));
  Route("/api/familiar", [&app](Call& c) { return FamiliarRoute(&app, c); });
  Route("/api/autostart", [](Call& c) { return platform::HandleAutostart(c); });
  Route("/api/proxy/start", WithRequest([this](Request r) { return proxy_->HandleStart(r); }));
  Route("/api/proxy/stop", Plain([this] { return proxy_->HandleStop(); }));
  Route("/api/proxy/status", Plain([this] { return proxy_->HandleStatus(); }));
  // GET answers the choice for locked times; POST {"sendunprotectedwhenlocked": bool} changes it.
  Route("/api/proxy/settings", [this](Call& c) -> Result<json::value> {
    if (c.method() != "POST") return proxy_->HandleSettings(json::object());
    auto req = c.Decode();
    if (!req) return req.error();
    return proxy_->HandleSettings(*req);
  });
  Route("/api/activity", Plain([this] { return app_->stores().activity()->ToJSON(); }));
  Route("/api/imapproxy/start", WithRequest([this](Request r) { return imap_proxy_->HandleStart(r); }));
  Route("/api/imapproxy/stop", Plain([this] { return imap_proxy_->HandleStop(); }));
  Route("/api/imapproxy/status", Plain([this] { return imap_proxy_->HandleStatus(); }));
  Route("/api/quit", PostRequired(Plain([this] { return QuitSoon(); })));
}

json::value Server::SessionCode() { return json::object{{"code", NewCode()}}; }

Result<json::value> Server::unlock(const json::object& req) {
  auto answer = HandleUnlock(*app_, req);
  if (answer) {
    ResumeSavedWatcher();
    // A binding saved but never published (the program ended in between) is sent now.
    std::thread([app = app_] { (void)app->publisher().RepairPublication(); }).detach();
  }
  return answer;
}

Result<json::value> Server::WatchStart(const json::object& req) {
  return HandleWatchStart(app_, req, *watchers_);
}

json::value Server::lock() {
  InstallWatcher(nullptr);
  json::value answer = HandleLock(*app_);
  imap_proxy_->DropOpened();
  return answer;
}

std::shared_ptr<IMAPWatcher> Server::TakeWatcher() { return watchers_->Take(); }

json::value Server::QuitSoon() {
  std::thread([quit = quit_, sleep = sleep_] {
    sleep(std::chrono::milliseconds(300));
    quit->Raise();
  }).detach();
  return json::object{{"ok", true}};
}

void Server::ResumeProxy() {
  proxy_->Resume();
  imap_proxy_->Resume();
}

}  // namespace corvane::app
