// The JSON answers every endpoint family of the node builds the same way.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "devnode/http_server.h"

namespace corvane::devnode {

// `v` as the body, with `status`.
Response JSONAnswer(const json::value& v, int status = 200);
// {"ok": true}
Response OkAnswer();
// {"found": false}, 404.
Response NotFoundAnswer();
// The refusal of a record: its check's text, word for word, 400.
Response RefusedAnswer(const Error& e);
// A store failure, logged, 500.
Response StoreFailedAnswer(const Error& e);

// A stored body as JSON; null when it does not parse.
json::value ParseStored(const std::string& text);
// The string member `key` (case folded), or "" when absent or not a string.
std::string MemberText(const json::object& o, std::string_view key);

}  // namespace corvane::devnode
