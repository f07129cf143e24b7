// The route table: every guarded route and the handler it reaches.
#include <thread>

#include "app/core/app.h"
#include "app/core/devices.h"
#include "app/core/familiar.h"
#include "app/core/handlers.h"
#include "app/discovery/discovery.h"
#include "app/incoming/check.h"
#include "app/incoming/watcher.h"
#include "app/outgoing/protect_text.h"
#include "app/outgoing/smtp_proxy.h"
#include "app/platform/autostart.h"
#include "app/secure/secure_send.h"
#include "app/server/server.h"

namespace corvane::app {

// Fills routes_, the map dispatch searches by exact path, without the query string. The
// constructor calls this before any connection is served; dispatch reads the map without a lock,
// so no route may be added once the server runs. Registering a path twice keeps the later handler.
// Each handler runs only after guarded has accepted the token, host and origin, and a returned
// Error still goes out with status 200: a GET to /api/session/code answers {"error":"POST
// required"}.
void Server::registerRoutes() {
  Route("/api/session/code", [this](Call& c) -> Result<json::value> {
    // This route reads no body, so Decode is not there to refuse other methods, and without this
    // check a GET would mint a code.
    if (c.method() != "POST") return Error("POST required");
    // The code can be exchanged once at /api/session within 120 seconds. Presenting it a second
    // time makes handshake replace the session token.
    return json::object{{"code", newCode()}};
  });
  // Without Decode a route answers any method. A body sent to it stays unread, and exchange then
  // closes the connection after the answer.
  Route("/api/status", [this](Call&) -> Result<json::value> { return app_->Status(); });
  Route("/api/setup", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleSetup(*app_, *req);
  });
  Route("/api/setup-device", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleSetupDevice(*app_, *req);
  });
  Route("/api/link/status", [this](Call&) -> Result<json::value> { return HandleLinkStatus(*app_); });
  Route("/api/link/restart", [this](Call& c) -> Result<json::value> {
    // The decoded object is dropped; the call is made for its checks, so a request that is not a
    // POST or holds invalid JSON restarts nothing.
    if (auto req = c.Decode(); !req) return req.error();
    return HandleLinkRestart(*app_);
  });
  Route("/api/link/requests",
        [this](Call&) -> Result<json::value> { return HandleLinkRequests(*app_); });
  Route("/api/link/answer", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleLinkAnswer(*app_, *req);
  });
  Route("/api/link/confirm", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleLinkConfirm(*app_, *req);
  });
  Route("/api/link/refuse", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleLinkRefuse(*app_, *req);
  });
  Route("/api/devices", [this](Call&) -> Result<json::value> { return HandleDevices(*app_); });
  Route("/api/devices/revoke", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleRevokeDevice(*app_, *req);
  });
  Route("/api/unlock", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    auto answer = HandleUnlock(*app_, *req);
    // A failed unlock starts nothing. The repair runs on its own thread so the answer does not
    // wait for it, and it holds a copy of app_ rather than this, because it may outlive the
    // server.
    if (answer) {
      resumeWatcher();
      // A binding saved but never published (the program ended in between) is sent now.
      std::thread([app = app_] { (void)app->RepairPublication(); }).detach();
    }
    return answer;
  });
  Route("/api/replace-key", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleReplaceKey(*app_, *req);
  });
  Route("/api/lock", [this](Call&) -> Result<json::value> {
    // The watcher is swapped out and stopped before HandleLock runs, so it is not left installed
    // over a locked app.
    installWatcher(nullptr);
    return HandleLock(*app_);
  });
  Route("/api/verify/request",
        [this](Call&) -> Result<json::value> { return HandleVerifyRequest(*app_); });
  Route("/api/identity/republish", [this](Call& c) -> Result<json::value> {
    if (auto req = c.Decode(); !req) return req.error();
    return HandleRepublish(*app_);
  });
  Route("/api/verify/confirm", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleVerifyConfirm(*app_, *req);
  });
  Route("/api/protect", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleProtect(*app_, *req);
  });
  Route("/api/check", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleCheck(*app_, *req);
  });
  Route("/api/watch/start", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    // The callback goes through installWatcher, which stops the watcher it replaces, so a second
    // start leaves one installed.
    return HandleWatchStart(app_, *req,
                            [this](std::shared_ptr<IMAPWatcher> w) { installWatcher(std::move(w)); });
  });
  Route("/api/watch/stop", [this](Call&) -> Result<json::value> {
    std::shared_ptr<IMAPWatcher> taken;
    {
      // mu_ covers only the hand-over. HandleWatchStop runs after it is released, so a slow stop
      // does not hold up token checks, which take the same mutex. With no watcher installed, taken
      // is null.
      std::lock_guard<std::mutex> lock(mu_);
      taken = std::move(watcher_);
      watcher_.reset();
    }
    return HandleWatchStop(taken);
  });
  Route("/api/watch/status", [this](Call&) -> Result<json::value> {
    // currentWatcher returns its own shared_ptr, so the watcher stays alive while its status is
    // read even if a stop arrives meanwhile.
    return HandleWatchStatus(*app_, currentWatcher());
  });
  Route("/api/secure/send", [this](Call& c) -> Result<json::value> {
    // Decode would refuse a GET too, but with "method not allowed"; checking first gives the same
    // text as the other POST-only routes.
    if (c.method() != "POST") return Error("POST required");
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleSecureSend(*app_, *req);
  });
  Route("/api/secure/list", [this](Call&) -> Result<json::value> { return HandleSecureList(*app_); });
  Route("/api/secure/revoke", [this](Call& c) -> Result<json::value> {
    if (c.method() != "POST") return Error("POST required");
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleSecureRevoke(*app_, *req);
  });
  Route("/api/discover", [](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return HandleDiscover(*req);
  });
  Route("/api/familiar",
        [this](Call& c) -> Result<json::value> {
          // The handler gets the call itself, not a decoded object, so method and body are left
          // for it to examine.
          return HandleFamiliar(app_->familiar(), app_->signers(), c);
        });
  Route("/api/autostart",
        [](Call& c) -> Result<json::value> { return platform::HandleAutostart(c); });
  Route("/api/proxy/start", [this](Call& c) -> Result<json::value> {
    auto req = c.Decode();
    if (!req) return req.error();
    return proxy_->HandleStart(*req);
  });
  Route("/api/proxy/stop", [this](Call&) -> Result<json::value> { return proxy_->HandleStop(); });
  Route("/api/proxy/status",
        [this](Call&) -> Result<json::value> { return proxy_->HandleStatus(); });
  Route("/api/quit", [this](Call& c) -> Result<json::value> {
    if (c.method() != "POST") return Error("POST required");
    // The answer must reach the client before shutdown begins, so quit is raised 300 ms later from
    // another thread. quit_ and sleep_ are captured by copy because the server may be gone by
    // then.
    std::thread([quit = quit_, sleep = sleep_] {
      sleep(std::chrono::milliseconds(300));
      quit->Raise();
    }).detach();
    return json::object{{"ok", true}};
  });
}

// Start calls this last, once the accept thread is running.
void Server::resumeProxy() { proxy_->Resume(); }

}  // namespace corvane::app
