#include "devnode/answers.h"

#include "base/log.h"

namespace corvane::devnode {

Response JSONAnswer(const json::value& v, int status) {
  Response r;
  r.status = status;
  r.body = ToJSON(v);
  return r;
}

Response OkAnswer() {
  json::object o;
  o["ok"] = true;
  return JSONAnswer(o);
}

Response NotFoundAnswer() {
  json::object o;
  o["found"] = false;
  return JSONAnswer(o, 404);
}

Response RefusedAnswer(const Error& e) { return ErrorResponse(400, e.text()); }

Response StoreFailedAnswer(const Error& e) {
  LogWarning("devnode: store failed", {{"reason", e.text()}});
  return ErrorResponse(500, "the development node could not store this: " + e.text());
}

json::value ParseStored(const std::string& text) {
  auto v = ParseJSON(text);
  return v.ok() ? std::move(*v) : json::value(nullptr);
}

std::string MemberText(const json::object& o, std::string_view key) {
  auto s = GetString(o, key, /*fold=*/true);
  return s.ok() ? *s : std::string();
}

}  // namespace corvane::devnode
