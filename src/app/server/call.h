// One request as a route's handler sees it, and the answer that goes back.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvane::app {

// The largest request body `Call::Decode` accepts is kDecodeLimit - 1 bytes.
inline constexpr size_t kDecodeLimit = 25165825;
inline constexpr char kTooLarge[] =
    "this is too large: a secure link can carry at most 10 MB of files together";

// What a handler sees of one request. The body is read on demand, at most once.
class Call {
 public:
  struct Body {
    std::string bytes;
    bool complete = true;  // false when reading stopped at the limit
  };
  using BodyReader = std::function<Result<Body>(size_t limit)>;

  Call(std::string method, std::string path, std::map<std::string, std::string> headers,
       BodyReader reader)
      : method_(std::move(method)), path_(std::move(path)), headers_(std::move(headers)),
        reader_(std::move(reader)) {}

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  // Header value by lower-case name, empty when absent.
  std::string header(const std::string& lower_name) const;
  bool HasHeader(const std::string& lower_name) const { return headers_.count(lower_name) > 0; }

  // Reads up to `limit` bytes of the body.
  Result<Body> ReadBody(size_t limit) { return reader_(limit); }
  // POST only; the body through the decode limit, parsed as one JSON object (null counts as
  // empty). Member names are matched by the caller without regard to case (base/json.h).
  Result<json::object> Decode();

  // The guard let this request through: its connection keeps its slot from now on.
  void SetOnTrusted(std::function<void()> f) { on_trusted_ = std::move(f); }
  void Trusted() const {
    if (on_trusted_) on_trusted_();
  }

 private:
  std::string method_, path_;
  std::map<std::string, std::string> headers_;
  BodyReader reader_;
  std::function<void()> on_trusted_;
};

using Handler = std::function<Result<json::value>(Call&)>;

// What the server writes back for one request.
struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace corvane::app
