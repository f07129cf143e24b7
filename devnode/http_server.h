// A small HTTP/1.1 server on 127.0.0.1 for the development node: plain or TLS, keep-alive, a
// request body limit and deadlines on every read and write. Requests are handed to one handler
// function; whatever it throws becomes a 500 JSON answer, never a crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::devnode {

struct Request {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // as sent: path and query
  std::string path;                            // target up to "?"
  std::map<std::string, std::string> query;    // percent-decoded; the first of repeated keys wins
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool loopback_peer = false;  // the connection comes from a loopback address

  // The header's value, or "" when absent. `name` in lower case.
  std::string Header(const std::string& name) const;
  // The query value, or "" when absent.
  std::string Query(const std::string& key) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering (fault injection)
  std::vector<std::pair<std::string, std::string>> headers;  // more header fields
};

// Builds {"error": text} with the given status.
Response ErrorResponse(int status, const std::string& text);

using Handler = std::function<Response(const Request&)>;

struct ServerOptions {
  uint16_t port = 8732;
  bool tls = true;
  std::string cert_pem;  // certificate chain, PEM (TLS only)
  std::string key_pem;   // private key, PEM (TLS only)
  size_t max_body = 32u << 20;
  // Body limits in place of max_body: a key ending in "/" covers the paths below it, any other
  // key one path; the longest key that applies wins.
  std::vector<std::pair<std::string, size_t>> body_limits;
  int threads = 4;  // threads for the connections' input and output, TLS included
  // Threads that run the handler, apart from those: a handler that waits (for a sync to disk)
  // holds one of these, not a connection thread.
  int handler_threads = 16;
  std::chrono::seconds io_timeout{30};
  // Connections open at once; one more is closed as soon as it is accepted.
  int max_connections = 512;
  // Bytes of answers handed to connections and not yet taken by their readers, all
  // connections together; an answer that does not fit is replaced by a 503 and the
  // connection closed, so that clients that do not read cannot hold memory without bound.
  size_t max_unsent = 64u << 20;
};

// Makes large blocks (answers) go back to the system when freed, so that the memory of a
// flood of large answers does not stay with the process after it. Process-wide; called by
// corvane-devnode at its start.
void ReturnLargeBlocksToTheSystem();

// The body limit for a request target (path and query) under `options`.
size_t BodyLimitFor(const ServerOptions& options, std::string_view target);

// Splits "a=b&c=%41" into a map, percent-decoding keys and values ("+" stays "+").
std::map<std::string, std::string> ParseQuery(std::string_view query);

class HTTPServer {
 public:
  // Binds 127.0.0.1:port. A port in use fails with a sentence that says so.
  static Result<std::unique_ptr<HTTPServer>> Start(const ServerOptions& options, Handler handler);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  uint16_t port() const;
  // Connections open now, and connections closed at once because the cap was reached.
  int Connections() const;
  uint64_t Refused() const;
  // Serves until Stop() or SIGINT/SIGTERM (when `handle_signals` was set in Run).
  void Run(bool handle_signals);
  void Stop();

 private:
  struct Impl;
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::devnode
