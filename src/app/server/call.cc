/*
 * Looks up request headers and decodes POST bodies into JSON objects, checking method and size
 * before parsing.
 */
#include "app/server/call.h"

namespace corvane::app {

std::string Call::header(const std::string& lower_name) const {
  auto it = headers_.find(lower_name);
  return it == headers_.end() ? std::string() : it->second;
}

Result<json::object> Call::Decode() {
  if (method_ != "POST") return Error("method not allowed");
  auto body = ReadBody(kDecodeLimit);
  if (!body) return body.error();
  // The read limit is one byte above the largest accepted body, 25165824 bytes, so reaching it
  // means too large.
  if (body->bytes.size() >= kDecodeLimit || !body->complete) return Error(kTooLarge);
  auto v = ParseJSON(body->bytes);
  if (!v) return v.error();
  if (v->is_null()) return json::object();
  if (!v->is_object()) return Error("invalid JSON: the request must be an object");
  return std::move(v->as_object());
}

}  // namespace corvane::app
