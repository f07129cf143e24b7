// A stand-in for the server's Call in handler tests: a method and what decoding the body gives.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace corvane::test {

struct FakeCall {
  std::string verb;
  Result<json::object> body = json::object();
  const std::string& method() const { return verb; }
  Result<json::object> Decode() { return body; }
};

}  // namespace corvane::test
