// The local API of the identity's life cycle and of mailbox verification: each handler takes the
// decoded request (member names matched without regard to case) and gives the answer object.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace corvane::app {

class App;
class Publisher;

// "/api/setup": {"email", "display", "passphrase", "phrase"} -> {"phrase"[, "warning"]}
Result<json::value> HandleSetup(App& app, const json::object& req);
// "/api/unlock": {"passphrase"} -> {"ok": true}
Result<json::value> HandleUnlock(App& app, const json::object& req);
// "/api/replace-key": {"passphrase"} -> {"phrase", "confirm_mailbox": true[, "warning"]}
Result<json::value> HandleReplaceKey(App& app, const json::object& req);
// "/api/lock": -> {"ok": true}
json::value HandleLock(App& app);
// "/api/verify/request": -> {"sent": true, "minutes"}
Result<json::value> HandleVerifyRequest(const Publisher& publisher);
// "/api/verify/confirm": {"code"} -> {"verified": true}
Result<json::value> HandleVerifyConfirm(const Publisher& publisher, const json::object& req);
// "/api/identity/republish": -> {"ok": true, "minutes"} or {"ok": true, "verify_error"}
Result<json::value> HandleRepublish(const Publisher& publisher);

}  // namespace corvane::app
