#include "net/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"

namespace corvane::net {
namespace {

// Stored response headers are bounded too; curl already bounds each line.
constexpr size_t kMaxStoredHeaderBytes = 64 * 1024;
constexpr long kMaxRedirects = 10;
// Idle easy handles kept for reuse, each with its own open connections: enough for the threads
// that talk to one node at once (request handlers, the proxy, the watcher).
constexpr size_t kIdleHandles = 8;

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;

// Per-transfer state handed to curl's callbacks.
struct Transfer {
  size_t max_body = 0;
  bool too_large = false;
  bool cancelled = false;
  size_t header_bytes = 0;
  const std::atomic<bool>* cancel = nullptr;
  HTTPResponse* response = nullptr;
  CURL* handle = nullptr;
  bool was_https = false;   // some request of this transfer went over HTTPS
  bool downgraded = false;  // a later one would have gone over plain HTTP
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string& body = t->response->body;
  const size_t room = t->max_body - std::min(t->max_body, body.size());
  if (len > room) {
    body.append(data, room);
    t->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  body.append(data, len);
  return len;
}

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 1xx): keep only the last one's headers.
    t->response->headers.clear();
    t->header_bytes = 0;
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // the closing blank line, or junk
  if (t->header_bytes + len > kMaxStoredHeaderBytes) return len;
  t->header_bytes += len;
  t->response->headers.emplace_back(std::string(trimASCII(line.substr(0, colon))),
                                    std::string(trimASCII(line.substr(colon + 1))));
  return len;
}

// Connections outlive their request in the pool, so they must not leak into programs this
// process starts (the browser, for one), which would hold them open.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel != nullptr && t->cancel->load(std::memory_order_relaxed)) {
    t->cancelled = true;
    return 1;  // CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

// Before each request of a transfer, the first and every redirect: once a request went over
// HTTPS, none may go over plain HTTP (curl's allowed protocols hold for the whole transfer, so a
// transfer begun on HTTP could otherwise go HTTP to HTTPS and back).
int beforeRequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  char* url = nullptr;
  if (curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    t->downgraded = t->was_https;
    return t->downgraded ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
  }
  if (ASCIIStartsWithFold(url, "https://")) {
    t->was_https = true;
  } else if (t->was_https) {
    t->downgraded = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

HTTPFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HTTPFailure::kNone;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HTTPFailure::kCertificate;
    case CURLE_COULDNT_CONNECT:
      return HTTPFailure::kConnectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HTTPFailure::kUnknownHost;
    case CURLE_OPERATION_TIMEDOUT:
      return HTTPFailure::kTimeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HTTPFailure::kBadRequest;
    default:
      return HTTPFailure::kOther;
  }
}

HTTPResult failed(HTTPFailure f, int code, std::string text) {
  HTTPResult r;
  r.failure = f;
  r.curl_code = code;
  r.error_text = std::move(text);
  return r;
}

}  // namespace

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view HTTPFailureName(HTTPFailure f) {
  switch (f) {
    case HTTPFailure::kNone: return "none";
    case HTTPFailure::kCertificate: return "certificate";
    case HTTPFailure::kConnectionRefused: return "connection refused";
    case HTTPFailure::kUnknownHost: return "unknown host";
    case HTTPFailure::kTimeout: return "timeout";
    case HTTPFailure::kTooLarge: return "too large";
    case HTTPFailure::kCancelled: return "cancelled";
    case HTTPFailure::kBadRequest: return "bad request";
    case HTTPFailure::kOther: return "other";
  }
  return "other";
}

std::optional<std::string> HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ASCIIEqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// TLS sessions and DNS answers shared by the requests of one client. curl calls the lock
// functions around every use; one mutex per kind of data. The connection cache is not shared:
// curl does not support sharing connections between concurrent threads. Instead each easy handle
// keeps its own connections when it is reused, and idle handles wait in a small pool, so that a
// later request finds the connection its handle already has open to the same host.
struct HTTPClient::Shared {
  CurlShare share;  // declared first: destroyed after the handles that use it
  std::mutex mu[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CurlEasy> idle;  // guarded by pool_mu

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->mu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->mu[data].unlock();
  }

  CurlEasy take() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        CurlEasy h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return CurlEasy(curl_easy_init());
  }

  // Options go back to their defaults (no pointer into the finished request stays behind);
  // connections, TLS sessions and DNS answers stay. Beyond the pool's size a handle is closed.
  void give(CurlEasy h) {
    curl_easy_reset(h.get());
    std::unique_lock<std::mutex> lock(pool_mu);
    if (idle.size() < kIdleHandles) {
      idle.push_back(std::move(h));
      return;
    }
    lock.unlock();
    h.reset();
  }
};

// One easy handle for the length of a request, handed back to the pool on every path.
class HTTPClient::Lease {
 public:
  explicit Lease(Shared& s) : shared_(s), handle_(s.take()) {}
  ~Lease() {
    if (handle_) shared_.give(std::move(handle_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return handle_.get(); }

 private:
  Shared& shared_;
  CurlEasy handle_;
};

HTTPClient::HTTPClient(HTTPClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  EnsureCurlInitialised();
  shared_->share.reset(curl_share_init());
  if (CURLSH* s = shared_->share.get()) {
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(s, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HTTPClient::~HTTPClient() = default;

HTTPResult HTTPClient::Get(std::string url, HTTPHeaders headers) const {
  HTTPRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return Do(r);
}

HTTPResult HTTPClient::Post(std::string url, std::string body, HTTPHeaders headers) const {
  HTTPRequest r;
  r.method = HTTPRequest::Method::kPost;
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return Do(r);
}

HTTPResult HTTPClient::Do(const HTTPRequest& request) const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;

  milliseconds limit = request.timeout.value_or(options_.timeout);
  if (request.deadline) {
    // Rounded up: a request cut off by the deadline ends at it, not a fraction of a millisecond
    // before, so a caller that checks the deadline next sees it passed and starts nothing more.
    const auto left = std::chrono::ceil<milliseconds>(*request.deadline - Clock::now());
    if (left <= milliseconds(0)) {
      return failed(HTTPFailure::kTimeout, CURLE_OPERATION_TIMEDOUT,
                    "the deadline passed before the request was sent");
    }
    limit = std::min(limit, left);
  }
  if (limit <= milliseconds(0)) limit = milliseconds(1);  // 0 would mean no limit to curl
  if (request.cancel != nullptr && request.cancel->load()) {
    return failed(HTTPFailure::kCancelled, CURLE_ABORTED_BY_CALLBACK, "the request was cancelled");
  }

  Lease easy(*shared_);
  if (easy.get() == nullptr) {
    return failed(HTTPFailure::kOther, CURLE_FAILED_INIT, "could not start curl");
  }
  CURL* h = easy.get();

  HTTPResult result;
  Transfer t;
  t.max_body = request.max_body_bytes.value_or(options_.max_body_bytes);
  t.cancel = request.cancel;
  t.response = &result.response;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // many threads; no SIGALRM for DNS time-outs
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share.get());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An address without a scheme means HTTPS, never a guessed plain HTTP.
  curl_easy_setopt(h, CURLOPT_DEFAULT_PROTOCOL, "https");
  // A transfer that begins on HTTPS stays on it: a redirect to plain HTTP would hand the rest of
  // the exchange to anyone on the path.
  const bool https = ASCIIStartsWithFold(request.url, "https://") ||
                     request.url.find("://") == std::string::npos;
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  t.handle = h;
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &beforeRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (request.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  if (options_.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // an empty proxy disables the environment's too
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (!options_.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }

  bool has_content_type = false;
  CurlSlist headers;
  auto add = [&headers](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;  // the list so far is still owned by headers
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return failed(HTTPFailure::kBadRequest, CURLE_BAD_FUNCTION_ARGUMENT,
                    "a request header has a malformed name or value");
    }
    // "Name;" is curl's way to send a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      return failed(HTTPFailure::kOther, CURLE_OUT_OF_MEMORY, "out of memory");
    }
    if (ASCIIEqualFold(name, "Content-Type")) has_content_type = true;
  }
  if (request.method == HTTPRequest::Method::kPost) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // curl would add a form content type and, for large bodies, wait for 100-continue.
    if (!has_content_type && !add("Content-Type:")) {
      return failed(HTTPFailure::kOther, CURLE_OUT_OF_MEMORY, "out of memory");
    }
    if (!add("Expect:")) return failed(HTTPFailure::kOther, CURLE_OUT_OF_MEMORY, "out of memory");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  result.response.status = status;
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    result.response.effective_url = effective;
  }
  result.curl_code = static_cast<int>(code);
  if (code == CURLE_OK) return result;

  if (t.too_large) {
    result.failure = HTTPFailure::kTooLarge;
    result.error_text = "the answer is larger than " + std::to_string(t.max_body) + " bytes";
    return result;
  }
  if (t.downgraded) {
    // Refused as a redirect to a scheme that is not allowed: the same failure as one from a
    // transfer that began on HTTPS.
    result.failure = HTTPFailure::kBadRequest;
    result.curl_code = CURLE_UNSUPPORTED_PROTOCOL;
    result.error_text = "a redirect from HTTPS to plain HTTP is not followed";
    result.response.status = 0;
    result.response.headers.clear();
    result.response.body.clear();
    return result;
  }
  if (t.cancelled) {
    result.failure = HTTPFailure::kCancelled;
    result.error_text = "the request was cancelled";
    return result;
  }
  result.failure = classify(code);
  result.error_text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  // A redirect that was being followed when the transfer broke off is not the final answer:
  // no answer arrived, so callers treat this as a failed connection.
  if (options_.follow_redirects && status >= 300 && status < 400 &&
      result.response.Header("Location").has_value()) {
    result.response.status = 0;
    result.response.headers.clear();
  }
  return result;
}

}  // namespace corvane::net
