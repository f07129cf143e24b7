// A small HTTP(S) client on Beast and OpenSSL: reused connections, a time limit per request, an
// optional overall deadline, a bound on the answer body, and failures reported with the number
// libcurl gives the same failure, so that callers can turn certificate, refused-connection,
// unknown-host and time-out failures into sentences of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::net {

using Clock = std::chrono::steady_clock;

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// What went wrong with an exchange, coarse enough for a caller to pick a message.
enum class HTTPFailure {
  kNone,
  kCertificate,        // the peer's certificate did not verify
  kConnectionRefused,  // could not connect (refused, unreachable)
  kUnknownHost,        // the host (or the proxy's host) did not resolve
  kTimeout,            // the time limit or the deadline passed
  kTooLarge,           // the answer body was longer than the bound
  kCancelled,          // the caller's cancel flag was raised
  kBadRequest,         // the request could not be built (bad address, unsupported scheme)
  kOther,
};

// A short English name of the failure kind, for logs and test messages.
std::string_view HTTPFailureName(HTTPFailure f);

struct HTTPRequest {
  enum class Method { kGet, kPost };
  Method method = Method::kGet;
  std::string url;
  HTTPHeaders headers;  // sent as given, in order
  std::string body;     // POST only
  // Overrides the client's time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // The request stops at this instant whatever its own limit (a caller's overall deadline).
  std::optional<Clock::time_point> deadline;
  // Overrides the client's body bound for this request.
  std::optional<size_t> max_body_bytes;
  // When set and raised, the exchange is abandoned soon after (kCancelled).
  const std::atomic<bool>* cancel = nullptr;
};

struct HTTPResponse {
  long status = 0;        // HTTP status of the final answer (after redirects)
  HTTPHeaders headers;    // headers of the final answer, names as sent
  std::string body;
  std::string effective_url;  // the address that gave the final answer

  // The first header of that name, ignoring ASCII case, or none.
  std::optional<std::string> Header(std::string_view name) const;
};

// The outcome of one exchange: either an answer (failure kNone) or a failure with its code and
// text. With kTooLarge the status and headers of the answer are filled in and body holds the
// first max_body_bytes bytes.
struct HTTPResult {
  HTTPFailure failure = HTTPFailure::kNone;
  int curl_code = 0;       // libcurl's number for the failure (a CURLcode); 0 on success
  std::string error_text;  // the detailed message, e.g. "Failed to connect to ..."
  HTTPResponse response;

  bool ok() const { return failure == HTTPFailure::kNone; }
  // The failure as an Error carrying error_text, of the kind that matches `failure`.
  Error ToError() const;
};

struct HTTPClientOptions {
  // Limit of one whole exchange: connecting, sending, receiving and reading the answer.
  std::chrono::milliseconds timeout{20000};
  // The longest answer body accepted; a longer one stops the transfer with kTooLarge.
  size_t max_body_bytes = 16u << 20;
  // Test networks only: do not verify the peer's certificate or host name, and use no proxy.
  // Otherwise the system's trusted certificates verify the peer, and an http:// proxy named in
  // the environment is used as curl reads it (http_proxy, https_proxy, all_proxy, no_proxy).
  bool insecure = false;
  // Up to 10, http and https only, and never from https back to http.
  bool follow_redirects = true;
  std::string user_agent;        // empty: no User-Agent header
};

// Safe for concurrent use: every request runs on the caller's thread over a connection of its
// own for its length, taken from a small pool of idle connections kept open, so that later
// requests to the same host skip the TCP and TLS handshakes. TLS sessions and DNS answers are
// shared between the requests of one client under a lock.
class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  HTTPResult Do(const HTTPRequest& request) const;
  HTTPResult Get(std::string url, HTTPHeaders headers = {}) const;
  HTTPResult Post(std::string url, std::string body, HTTPHeaders headers = {}) const;

  const HTTPClientOptions& options() const { return options_; }

 private:
  struct Shared;
  HTTPClientOptions options_;
  std::unique_ptr<Shared> shared_;
};


}  // namespace corvane::net
