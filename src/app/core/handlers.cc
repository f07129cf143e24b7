#include "app/core/handlers.h"

#include "app/core/app.h"
#include "app/core/publisher.h"

namespace corvane::app {
namespace {

json::value PhraseAnswerJSON(const PhraseAnswer& a, bool confirm_mailbox) {
  json::object out;
  out["phrase"] = a.phrase;
  if (confirm_mailbox) out["confirm_mailbox"] = true;
  if (!a.warning.empty()) out["warning"] = a.warning;
  return out;
}

}  // namespace

Result<json::value> HandleSetup(App& app, const json::object& req) {
  auto email = GetString(req, "email", true);
  if (!email) return email.error();
  auto display = GetString(req, "display", true);
  if (!display) return display.error();
  auto passphrase = GetString(req, "passphrase", true);
  if (!passphrase) return passphrase.error();
  auto phrase = GetString(req, "phrase", true);
  if (!phrase) return phrase.error();
  auto answer = app.Setup(*phrase, *passphrase, *email, *display);
  SecureWipe(*passphrase);
  SecureWipe(*phrase);
  if (!answer) return answer.error();
  return PhraseAnswerJSON(*answer, false);
}

Result<json::value> HandleUnlock(App& app, const json::object& req) {
  auto passphrase = GetString(req, "passphrase", true);
  if (!passphrase) return passphrase.error();
  auto st = app.Unlock(*passphrase);
  SecureWipe(*passphrase);
  if (!st) return st.error();
  return json::object{{"ok", true}};
}

Result<json::value> HandleReplaceKey(App& app, const json::object& req) {
  auto passphrase = GetString(req, "passphrase", true);
  if (!passphrase) return passphrase.error();
  auto answer = app.ReplaceKey(*passphrase);
  SecureWipe(*passphrase);
  if (!answer) return answer.error();
  return PhraseAnswerJSON(*answer, true);
}

json::value HandleLock(App& app) {
  app.Lock();
  return json::object{{"ok", true}};
}

Result<json::value> HandleVerifyRequest(const Publisher& publisher) {
  auto minutes = publisher.RequestVerification();
  if (!minutes) return minutes.error();
  return json::object{{"sent", true}, {"minutes", *minutes}};
}

Result<json::value> HandleVerifyConfirm(const Publisher& publisher, const json::object& req) {
  auto code = GetString(req, "code", true);
  if (!code) return code.error();
  if (auto st = publisher.ConfirmVerification(*code); !st) return st.error();
  return json::object{{"verified", true}};
}

Result<json::value> HandleRepublish(const Publisher& publisher) {
  std::string verify_error;
  auto minutes = publisher.Republish(&verify_error);
  if (!minutes) return minutes.error();
  json::object out{{"ok", true}};
  if (!verify_error.empty()) {
    out["verify_error"] = verify_error;
  } else {
    out["minutes"] = *minutes;
  }
  return out;
}

}  // namespace corvane::app
