// The node client: every exchange with the node service goes through these few calls. They share
// one reading of answers (a size limit, then JSON) and one translation of connection failures
// into sentences a user can act on. The service reports refusals inside its JSON, so a call
// succeeds whenever an answer arrived and decoded, whatever its HTTP status; only an answer that
// does not decode is judged by its status.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace corvane::app {

// An answer body is read up to this many bytes; an answer of this length or more is refused, so
// the largest accepted answer is 24 MiB.
inline constexpr size_t kAnswerLimit = 25165825;

inline constexpr std::chrono::seconds kCallTimeout{20};
inline constexpr std::chrono::seconds kUploadTimeout{300};

struct NodeClientOptions {
  // Waits between upload attempts while the node answers 503: 5 s, then 15 s (three attempts).
  std::vector<std::chrono::milliseconds> busy_backoff = {std::chrono::seconds(5),
                                                         std::chrono::seconds(15)};
  // How a wait is spent; tests replace it to observe the waits without sleeping.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds call_timeout = kCallTimeout;
  std::chrono::milliseconds upload_timeout = kUploadTimeout;
};

class NodeClient {
 public:
  // The two clients: ordinary calls (20 s for the whole exchange) and uploads (300 s). They
  // share one transport: the platform's default, which uses a proxy named in the environment;
  // with `insecure` the node's certificate is not verified and no proxy is used.
  enum class Client { kHTTP, kUpload };

  // `api_base` is the -api value; every trailing "/" is removed.
  NodeClient(std::string_view api_base, bool insecure, NodeClientOptions options = {});
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  const std::string& APIBase() const { return api_base_; }
  bool Insecure() const { return insecure_; }

  // GET APIBase + path, with "Cache-Control: no-cache" when `fresh`; the answer decoded as JSON
  // into `target` (when given), whatever the HTTP status.
  Status fetch(std::string_view path, bool fresh, json::value* target) const;
  // `body` encoded as JSON and sent with PostRaw on the ordinary client.
  Status post(std::string_view path, const json::value& body, json::value* target) const;
  // POST APIBase + path as "application/json". Without a target the answer is read and dropped.
  // An answer that does not decode is an error of its own below status 400, and the "could not
  // take this right now" sentence at 400 or above.
  Status PostRaw(Client client, std::string_view path, std::string_view bytes,
                 json::value* target) const;
  // `body` encoded once and sent with PostRawStatus, again after 5 s and 15 s while the node
  // answers 503.
  Status PostUpload(std::string_view path, const json::value& body, json::value* target) const;
  // PostRaw on the upload client that also reports the HTTP status (0 when no answer came);
  // status 503 is the busy error before any decoding.
  Status PostRawStatus(std::string_view path, std::string_view bytes, json::value* target,
                       int* status) const;

 private:
  net::HTTPResult send(Client client, net::HTTPRequest request) const;
  Status DecodeInto(std::string_view body, json::value* target) const;

  const std::string api_base_;
  const bool insecure_;
  const NodeClientOptions options_;
  // One transport for both clients (its open connections are reused by both); each request
  // carries its own time limit.
  net::HTTPClient http_;
};

// The answer body of a finished exchange, within the answer limit. A transfer that broke off
// after the answer's header arrived is "the network's answer could not be read: " followed by the reason.
Result<std::string> ReadAnswer(const net::HTTPResult& result);

// Percent-encoding for a query value: only A-Z, a-z, 0-9, "-", ".", "_" and "~" stay as they are;
// every other byte becomes "%" and two upper-case hex digits.
std::string URLEscape(std::string_view text);

// The error to show for a failed connection to `base`: certificate, unreachable and time-out
// failures become the three sentences; anything else is returned unchanged.
Error FriendlyNetworkError(const net::HTTPResult& result, std::string_view base);
// The same from an error's kind.
Error FriendlyNetworkError(const Error& error, std::string_view base);

}  // namespace corvane::app
