/*
 * Runs HTTP/1.1 GET and POST requests on the caller's thread, in plain or over TLS, directly or
 * through a proxy named in the environment. Do checks the request and then loops over redirects;
 * for each address it takes an idle connection with the same key from Shared or sets up a new one,
 * sends the request and reads the answer. Socket steps go through Await, which holds them all to
 * one deadline and one cancel flag. Shared keeps idle connections, TLS sessions and DNS answers
 * under a mutex; a connection taken from it belongs to that request until it is given back.
 */
#include "net/http_client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using TCP = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using std::chrono::milliseconds;

// Stored response headers are bounded; the parser bounds the whole header block as well.
constexpr size_t kMaxStoredHeaderBytes = 64 * 1024;
// Applies to a server's answer and to a proxy's CONNECT answer; a longer header block ends the
// read with an error.
constexpr uint32_t kHeaderLimit = 100 * 1024;
// Hops count from 0, so ten redirects are followed and the eleventh fails with kTooManyRedirects.
constexpr int kMaxRedirects = 10;
// Idle connections kept for reuse: enough for the threads that talk to one node at once
// (request handlers, the proxy, the watcher).
constexpr size_t kIdleConnections = 8;
// How often a waiting request looks at its cancel flag.
constexpr milliseconds kCancelPoll{50};
// How long a resolved name is used again.
constexpr auto kDNSLife = std::chrono::seconds(60);

// The numbers libcurl gives the same failures (CURLcode): what callers and logs have known.
enum Code : int {
  kOK = 0,
  kUnsupportedProtocol = 1,
  kURLMalformat = 3,
  kCouldntResolveProxy = 5,
  kCouldntResolveHost = 6,
  kCouldntConnect = 7,
  kPartialFile = 18,
  // Used when the body passes the size limit: libcurl gives this number when its caller refuses
  // more data.
  kWriteError = 23,
  kOperationTimedOut = 28,
  kSSLConnectError = 35,
  kAbortedByCallback = 42,
  kBadFunctionArgument = 43,
  kTooManyRedirects = 47,
  kGotNothing = 52,
  kSendError = 55,
  kRecvError = 56,
  kPeerFailedVerification = 60,
};

// The response inside stays a default one; with_answer in Do adds status, headers and body when an
// answer had begun.
HTTPResult Failed(HTTPFailure f, int code, std::string text) {
  HTTPResult r;
  r.failure = f;
  r.curl_code = code;
  r.error_text = std::move(text);
  return r;
}

// CR and LF are cut from the back only. The result is a view into the argument and must not
// outlive it.
std::string_view TrimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One address to talk to, split the way a request needs it.
struct Target {
  bool https = false;
  std::string host;  // without brackets
  // When true, no name is resolved, no server name goes into the TLS handshake, and the
  // certificate is checked against an IP address.
  bool ip_literal = false;
  unsigned short port = 0;
  std::string request_target;  // path and query, "/" at least
  std::string url;             // the whole address, as the effective address reports it
};

// Only http and https; an address without a scheme is HTTPS, never a guessed plain HTTP.
Result<Target> ParseTarget(std::string_view text, int* code) {
  // `code` is written only on the failing paths below and keeps the caller's value otherwise.
  std::string with_scheme =
      text.find("://") == std::string_view::npos ? "https://" + std::string(text) : std::string(text);
  auto parsed = boost::urls::parse_uri(with_scheme);
  if (!parsed) {
    *code = kURLMalformat;
    return Error("URL rejected: Malformed input to a URL function");
  }
  boost::urls::url u = *parsed;
  const std::string scheme = ASCIILower(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") {
    *code = kUnsupportedProtocol;
    return Error("Protocol \"" + std::string(u.scheme()) + "\" not supported");
  }
  // User and password in an address are refused like a missing host. Do parses redirect targets
  // with this function too, so the rule also holds for a Location header.
  if (!u.has_authority() || u.host().empty() || u.has_userinfo()) {
    *code = kURLMalformat;
    return Error("URL rejected: Malformed input to a URL function");
  }
  Target t;
  t.https = scheme == "https";
  // host_address() gives an IPv6 address without its brackets, the form that make_address and the
  // certificate check take; Authority puts them back.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = std::string(u.host_address());
      t.ip_literal = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = std::string(u.host_address());
      t.ip_literal = true;
      break;
    case boost::urls::host_type::name:
      // In lower case, so that two spellings of one name share a connection key and a DNS entry
      // and match no_proxy alike.
      t.host = ASCIILower(std::string(u.host_name()));
      break;
    default:
      *code = kURLMalformat;
      return Error("URL rejected: Malformed input to a URL function");
  }
  if (u.has_port()) {
    // port_number() is 0 for a number that does not fit 16 bits, so 70000 is refused by the zero
    // test; "host:" is refused for its empty port.
    if (u.port().empty() || u.port_number() == 0 || u.port().size() > 5) {
      *code = kURLMalformat;
      return Error("URL rejected: Port number was not a decimal number between 0 and 65535");
    }
    t.port = u.port_number();
  } else {
    t.port = t.https ? 443 : 80;
  }
  // A fragment is never sent to a server; removed here, it is absent from the effective address as
  // well.
  u.remove_fragment();
  if (u.encoded_path().empty()) u.set_encoded_path("/");
  // Taken in encoded form so that escapes go out as they came: /a%20b?q=1 is sent just so.
  t.request_target = std::string(u.encoded_path());
  if (u.has_query()) t.request_target += "?" + std::string(u.encoded_query());
  t.url = std::string(u.buffer());
  return t;
}

// The host and port as a Host header and a CONNECT line name them.
std::string Authority(const Target& t) {
  // A colon marks the host as an IPv6 address: ::1 with port 8443 becomes [::1]:8443.
  std::string h = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  const bool default_port = t.port == (t.https ? 443 : 80);
  return default_port ? h : h + ":" + std::to_string(t.port);
}

// A variable that is set but empty counts as unset, and the next name is tried. An empty result
// means that none had a value.
std::string EnvFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// The environment's no_proxy names this host: "*", the host itself, or a domain it is in.
bool NoProxyFor(const std::string& host) {
  const std::string list = EnvFirst({"no_proxy", "NO_PROXY"});
  size_t pos = 0;
  // After the last item pos is one past the list's size, which ends the loop. An empty list yields
  // one empty item, which is skipped.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item(TrimASCII(std::string_view(list).substr(
        pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    // So ".example.com" and "example.com" mean the same: the host itself and the names below it.
    if (item.front() == '.') item.erase(0, 1);
    // Target keeps an IPv6 host without brackets, so "[::1]" in the list has to lose its own to
    // match.
    if (item.size() > 2 && item.front() == '[' && item.back() == ']')
      item = item.substr(1, item.size() - 2);
    item = ASCIILower(item);
    if (host == item) return true;
    if (host.size() > item.size() && host.ends_with(item) &&
        host[host.size() - item.size() - 1] == '.')
      return true;
  }
  return false;
}

// A proxy from the environment, as libcurl reads it: http_proxy (lower case only) for plain
// HTTP, https_proxy or HTTPS_PROXY for HTTPS, all_proxy or ALL_PROXY for either.
struct Proxy {
  std::string host;
  bool ip_literal = false;
  // Holds when the proxy's address names no port, as in libcurl.
  unsigned short port = 1080;
  std::string authorization;  // "Basic ..." from user:password in the address, or empty
  // Becomes part of a connection's key, so that a connection through one proxy is not taken for a
  // request that goes through another or directly.
  std::string key() const { return host + ":" + std::to_string(port); }
};

// Turns three bytes into four characters, for the proxy's credentials: "a:b" gives "YTpi".
std::string Base64(std::string_view in) {
  static constexpr char k_[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as a sum because in.size() - 2 would wrap round for input shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep a byte above 127 from being sign-extended, which would set bits outside the
    // 24 and index past the table.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {k_[v >> 18], k_[(v >> 12) & 63], k_[(v >> 6) & 63], k_[v & 63]};
  }
  // One byte left gives two characters and "==", two give three and "=": "a" becomes "YQ==" and
  // "a:" becomes "YTo=".
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {k_[v >> 18], k_[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {k_[v >> 18], k_[(v >> 12) & 63], k_[(v >> 6) & 63], '='};
  }
  return out;
}

// An empty optional means a direct connection. An error means that a proxy is named but cannot be
// used; Do then fails the request rather than go round the proxy.
Result<std::optional<Proxy>> ProxyFor(const Target& t, int* code) {
  if (NoProxyFor(t.host)) return std::optional<Proxy>();
  std::string text = t.https ? EnvFirst({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                             : EnvFirst({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (text.empty()) return std::optional<Proxy>();
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || ASCIILower(std::string(parsed->scheme())) != "http" || parsed->host().empty()) {
    *code = kCouldntResolveProxy;
    return Error("Unsupported proxy '" + text + "', only an http:// proxy is used");
  }
  Proxy p;
  p.ip_literal = parsed->host_type() == boost::urls::host_type::ipv4 ||
                 parsed->host_type() == boost::urls::host_type::ipv6;
  p.host = p.ip_literal ? std::string(parsed->host_address()) : std::string(parsed->host_name());
  if (parsed->has_port() && !parsed->port().empty()) p.port = parsed->port_number();
  if (parsed->has_userinfo()) {
    // user() and password() undo percent escapes, so p%40ss in the address is sent as p@ss.
    p.authorization =
        "Basic " + Base64(std::string(parsed->user()) + ":" + std::string(parsed->password()));
  }
  return std::optional<Proxy>(std::move(p));
}

// Why a transfer stopped early, when it was not the network's doing.
enum class Stop { kNone, kTimeout, kCancel };

// One connection and the I/O context it runs on; a request runs it on the caller's thread.
struct Conn {
  // Declared first so that it is destroyed last, after the streams that use it.
  asio::io_context ioc{1};
  // For plain HTTP the stream stays here. For HTTPS it starts here, for the connect and a proxy's
  // CONNECT, and then moves into tls, after which this is empty.
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::stream<beast::tcp_stream>> tls;
  // Bytes read beyond what a parser needed stay here for the next read, so the buffer belongs to
  // the connection and not to one request.
  beast::flat_buffer buf;
  std::string key;  // where it leads: scheme, host, port and proxy
  // Set by Shared::take; only a reused connection earns a second attempt in Do.
  bool reused = false;

  // The TCP layer under either kind, where Beast keeps the socket and the deadline. One of the two
  // streams must exist.
  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
  // Ends TCP at once, without a TLS goodbye; an operation still pending then completes with an
  // error.
  void close() {
    ErrorCode ignore;
    lowest().socket().shutdown(TCP::socket::shutdown_both, ignore);
    lowest().close();
  }
};

// Runs the operation `start` begins on the connection until it completes, the deadline passes
// or the cancel flag is raised (both close the connection, which ends the operation).
template <class Start>
ErrorCode Await(Conn& c, Clock::time_point deadline, const std::atomic<bool>* cancel, Stop* stop,
                Start start) {
  ErrorCode out;
  bool done = false;
  // A point in time, not a duration, so the steps of one request share what is left instead of
  // each getting the full limit.
  c.lowest().expires_at(deadline);
  // The handler writes to locals of this function, which therefore must not return while the
  // operation is pending. The trailing pack takes the byte count that reads and writes pass along.
  start([&](ErrorCode ec, auto&&...) {
    out = ec;
    done = true;
  });
  // An io_context that ran out of work stays stopped, and without this a later step on the same
  // connection would run nothing.
  c.ioc.restart();
  while (!done) {
    if (cancel != nullptr) {
      c.ioc.run_one_for(kCancelPoll);
      // The flag is acted on once. The loop then goes on until the closed operation has called its
      // handler.
      if (!done && *stop == Stop::kNone && cancel->load(std::memory_order_relaxed)) {
        *stop = Stop::kCancel;
        c.close();
      }
    } else if (c.ioc.run_one() == 0) {
      break;
    }
  }
  c.lowest().expires_never();
  // Beast closes the socket at the deadline and reports its own timeout error. A cancel noted
  // earlier keeps its place.
  if (out == beast::error::timeout && *stop == Stop::kNone) *stop = Stop::kTimeout;
  // Callers look at *stop before this code: a step can succeed just as the cancel flag is seen,
  // and then the code shows no error although the connection is closed.
  return out;
}

// Separates a refused certificate from other handshake failures; an empty text means that the
// certificate was not the cause.
std::string CertificateProblem(SSL* s) {
  long v = SSL_get_verify_result(s);
  if (v == X509_V_OK) return "";
  return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(v);
}

}  // namespace

// The switch has no default, so a compiler can warn about a new enumerator; the last return serves
// a value outside the enumeration.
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

// An unknown host becomes kNotFound. kBadRequest and kOther have no kind of their own here and
// pass on only their text.
Error HTTPResult::ToError() const {
  switch (failure) {
    case HTTPFailure::kCertificate: return Error(ErrorKind::kCertificate, error_text);
    case HTTPFailure::kConnectionRefused: return Error(ErrorKind::kConnectionRefused, error_text);
    case HTTPFailure::kUnknownHost: return Error(ErrorKind::kNotFound, error_text);
    case HTTPFailure::kTimeout: return Error(ErrorKind::kTimeout, error_text);
    case HTTPFailure::kTooLarge: return Error(ErrorKind::kTooLarge, error_text);
    case HTTPFailure::kCancelled: return Error(ErrorKind::kCancelled, error_text);
    default: return Error(error_text);
  }
}

// When a header was sent more than once, the first one wins.
std::optional<std::string> HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ASCIIEqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// The TLS settings, the TLS sessions and DNS answers of one client, and its idle connections.
struct HTTPClient::Shared {
  ssl::context tls{ssl::context::tls_client};
  // Held only for lookups and changes of the stores below, not while a name is resolved or a
  // socket is used.
  Mutex mu;
  std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(mu);       // newest last
  // Each pointer owns one reference, freed when KeepSession replaces it or when Shared is
  // destroyed.
  std::map<std::string, SSL_SESSION*> sessions GUARDED_BY(mu);  // by host and port
  struct Resolved {
    // Cached by host name alone, with no port; resolve sets the port on the copies it returns.
    std::vector<TCP::endpoint> endpoints;
    Clock::time_point at;
  };
  std::map<std::string, Resolved> dns GUARDED_BY(mu);

  ~Shared() {
    for (auto& [k, s] : sessions) SSL_SESSION_free(s);
  }

  // Searches from the newest end, since the connection used last is the least likely to have been
  // closed by the server. Ownership passes to the caller; nullptr means that none fits.
  std::unique_ptr<Conn> take(const std::string& key) {
    MutexLock lock(mu);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->key != key) continue;
      std::unique_ptr<Conn> c = std::move(*it);
      // A reverse iterator's base() lies one element further on, so the step to the next one gives
      // the element itself: for the last of A, B, C, base() is end() and next(it).base() is C.
      idle.erase(std::next(it).base());
      c->reused = true;
      return c;
    }
    return nullptr;
  }
  // Beyond the pool's size the oldest idle connection is closed.
  void give(std::unique_ptr<Conn> c) {
    // Declared before the lock and so destroyed after it: the old connection is closed with the
    // mutex free.
    std::unique_ptr<Conn> drop;
    MutexLock lock(mu);
    if (idle.size() >= kIdleConnections) {
      drop = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(c));
  }

  void KeepSession(const std::string& key, SSL* s) {
    // get1 adds a reference, which the map takes over.
    SSL_SESSION* sess = SSL_get1_session(s);
    if (sess == nullptr) return;
    MutexLock lock(mu);
    // try_emplace leaves an existing entry alone, so the old session has to be freed before its
    // pointer is overwritten.
    auto [it, fresh] = sessions.try_emplace(key, sess);
    if (!fresh) {
      SSL_SESSION_free(it->second);
      it->second = sess;
    }
  }
  // Has to run before the handshake. SSL_set_session takes a reference of its own, and the lock
  // keeps KeepSession from freeing the session between the lookup and that call.
  void ResumeSession(const std::string& key, SSL* s) {
    MutexLock lock(mu);
    auto it = sessions.find(key);
    if (it != sessions.end()) SSL_set_session(s, it->second);
  }

  // The name's addresses, from the cache or the system's resolver (on a thread of its own, so
  // that the deadline and the cancel flag hold while it works).
  std::vector<TCP::endpoint> resolve(const std::string& host, unsigned short port,
                                     Clock::time_point deadline, const std::atomic<bool>* cancel,
                                     Stop* stop) {
    {
      MutexLock lock(mu);
      auto it = dns.find(host);
      if (it != dns.end() && Clock::now() - it->second.at < kDNSLife) {
        // A copy, so that one cached answer can serve node:443 and node:8443 without the port of
        // one call reaching the other.
        auto eps = it->second.endpoints;
        for (auto& e : eps) e.port(port);
        return eps;
      }
    }
    // Owned jointly by the caller and the resolver thread. getaddrinfo cannot be interrupted, so a
    // caller that gives up leaves the thread running, and it still needs somewhere to put its
    // result.
    struct Job {
      Mutex mu;
      std::condition_variable cv;
      bool done GUARDED_BY(mu) = false;
      std::vector<TCP::endpoint> eps GUARDED_BY(mu);
    };
    auto job = std::make_shared<Job>();
    try {
      // Captures the job and a copy of the name but nothing of Shared, because a detached thread
      // may outlive the client.
      std::thread([job, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // With no socket type set, getaddrinfo would list each address once for every type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::vector<TCP::endpoint> eps;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
          for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
            TCP::endpoint e;
            // An address longer than the endpoint's storage would be copied past its end.
            if (a->ai_addrlen > e.capacity()) continue;
            std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
            e.resize(a->ai_addrlen);
            eps.push_back(e);
          }
          ::freeaddrinfo(res);
        }
        MutexLock lock(job->mu);
        job->eps = std::move(eps);
        job->done = true;
        job->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread could be started. With stop unset, the empty list makes Do report an unknown
      // host.
      return {};
    }
    MutexLock lock(job->mu);
    while (!job->done) {
      // Raising the cancel flag wakes nobody, so the wait ends every 50 ms to look at it, or
      // sooner when the deadline is nearer.
      auto until = std::min(deadline, Clock::now() + kCancelPoll);
      job->cv.wait_until(lock.native(), until, [&]() REQUIRES(job->mu) { return job->done; });
      // Looked at before the deadline, so an answer that arrives at the last moment is still used.
      if (job->done) break;
      if (Clock::now() >= deadline) {
        *stop = Stop::kTimeout;
        return {};
      }
      if (cancel != nullptr && cancel->load()) {
        *stop = Stop::kCancel;
        return {};
      }
    }
    auto eps = job->eps;
    // Released before mu is taken, so that the two locks are not held together.
    lock.Unlock();
    // A failed lookup is not stored; the next request asks again.
    if (!eps.empty()) {
      MutexLock l(mu);
      dns[host] = Resolved{eps, Clock::now()};
    }
    for (auto& e : eps) e.port(port);
    return eps;
  }
};

HTTPClient::HTTPClient(HTTPClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  auto& ctx = shared_->tls;
  // An insecure client accepts any certificate. Do also skips the host name check and the proxy
  // for it.
  if (options_.insecure) {
    ctx.set_verify_mode(ssl::verify_none);
  } else {
    ctx.set_verify_mode(ssl::verify_peer);
    ErrorCode ignore;
    ctx.set_default_verify_paths(ignore);
  }
  // OpenSSL does not look up client sessions by itself, which is why Shared keeps them by key and
  // offers them before a handshake.
  SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_CLIENT);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
}

// Defined here because the unique_ptr needs the complete Shared type to delete it.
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

namespace {

// How far one exchange on one connection came.
struct Exchange {
  bool sent = false;     // the request went out whole
  bool got_any = false;  // an answer's header arrived
  bool keep = false;     // the connection may carry another request
};

}  // namespace

// Failures come back in the result: `failure` to branch on, curl_code and error_text in libcurl's
// terms. A status such as 404 or 500 is not a failure; the caller has to look at it.
HTTPResult HTTPClient::Do(const HTTPRequest& request) const {
  milliseconds limit = request.timeout.value_or(options_.timeout);
  if (request.deadline) {
    // Rounded up: a request cut off by the deadline ends at it, not a fraction of a millisecond
    // before, so a caller that checks the deadline next sees it passed and starts nothing more.
    const auto left = std::chrono::ceil<milliseconds>(*request.deadline - Clock::now());
    if (left <= milliseconds(0)) {
      return Failed(HTTPFailure::kTimeout, kOperationTimedOut,
                    "the deadline passed before the request was sent");
    }
    // The deadline can only shorten the timeout: with 30 s allowed and 12.3 ms left, the limit is
    // 13 ms.
    limit = std::min(limit, left);
  }
  // A timeout of zero or less means one millisecond here, not "no limit" as in libcurl.
  if (limit <= milliseconds(0)) limit = milliseconds(1);
  if (request.cancel != nullptr && request.cancel->load()) {
    return Failed(HTTPFailure::kCancelled, kAbortedByCallback, "the request was cancelled");
  }
  const auto started = Clock::now();
  // Covers the whole call, with its redirects and second attempts; none of them gets time of its
  // own.
  const auto deadline = started + limit;
  const size_t max_body = request.max_body_bytes.value_or(options_.max_body_bytes);

  // A line break in a name or value would start a header line of its own, and a colon in a name
  // would move the point where it ends.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return Failed(HTTPFailure::kBadRequest, kBadFunctionArgument,
                    "a request header has a malformed name or value");
    }
  }

  int code = kOK;
  auto first = ParseTarget(request.url, &code);
  if (!first) return Failed(HTTPFailure::kBadRequest, code, first.error().text());
  Target target = std::move(*first);
  // A 301, 302 or 303 turns this off for the rest of the call, and with it the body.
  bool post = request.method == HTTPRequest::Method::kPost;
  // A transfer that begins on HTTPS stays on it, and so does one that went up to it: a
  // redirect to plain HTTP would hand the rest of the exchange to anyone on the path.
  bool was_https = false;
  // Never reset: once it is set, the next check returns from Do.
  Stop stop = Stop::kNone;
  const std::atomic<bool>* cancel = request.cancel;

  auto elapsed = [&] {
    return std::to_string(
        std::chrono::duration_cast<milliseconds>(Clock::now() - started).count());
  };
  // To be called only with stop set, since anything but a cancel is reported as a timeout.
  auto stopped = [&](size_t received) -> HTTPResult {
    if (stop == Stop::kCancel)
      return Failed(HTTPFailure::kCancelled, kAbortedByCallback, "the request was cancelled");
    return Failed(HTTPFailure::kTimeout, kOperationTimedOut,
                  "Operation timed out after " + elapsed() + " milliseconds with " +
                      std::to_string(received) + " bytes received");
  };

  // One pass for each address. A redirect breaks out of the attempt loop and comes back here; the
  // other ways out of a pass return.
  for (int hop = 0;; ++hop) {
    if (target.https) {
      was_https = true;
    } else if (was_https) {
      return Failed(HTTPFailure::kBadRequest, kUnsupportedProtocol,
                    "a redirect from HTTPS to plain HTTP is not followed");
    }
    std::optional<Proxy> proxy;
    if (!options_.insecure) {
      // Asked again on each hop, because a redirect can lead to a host with another scheme or one
      // that no_proxy names.
      auto p = ProxyFor(target, &code);
      if (!p) return Failed(HTTPFailure::kUnknownHost, code, p.error().text());
      proxy = std::move(*p);
    }
    const std::string key = std::string(target.https ? "https://" : "http://") + target.host +
                            ":" + std::to_string(target.port) +
                            (proxy ? " via " + proxy->key() : "");

    HTTPResult result;
    HTTPResponse& response = result.response;
    // A kept connection the server closed meanwhile fails before any answer: the request is
    // then sent once more on a new one.
    for (int attempt = 0;; ++attempt) {
      // The second attempt passes the pool by, because other kept connections may be gone as well.
      // It is therefore never "reused", and there is no third.
      std::unique_ptr<Conn> conn = attempt == 0 ? shared_->take(key) : nullptr;
      if (!conn) {
        conn = std::make_unique<Conn>();
        conn->key = key;
        conn->plain.emplace(conn->ioc);
        const std::string& host = proxy ? proxy->host : target.host;
        const unsigned short port = proxy ? proxy->port : target.port;
        const bool literal = proxy ? proxy->ip_literal : target.ip_literal;
        std::vector<TCP::endpoint> eps;
        if (literal) {
          ErrorCode ec;
          auto addr = asio::ip::make_address(host, ec);
          if (!ec) eps.emplace_back(addr, port);
        } else {
          // With a proxy only the proxy's name is resolved here; the target's name travels in the
          // request line or the CONNECT line.
          eps = shared_->resolve(host, port, deadline, cancel, &stop);
          if (stop != Stop::kNone) return stopped(0);
        }
        if (eps.empty()) {
          return proxy ? Failed(HTTPFailure::kUnknownHost, kCouldntResolveProxy,
                                "Could not resolve proxy: " + host)
                       : Failed(HTTPFailure::kUnknownHost, kCouldntResolveHost,
                                "Could not resolve host: " + host);
        }
        ErrorCode ec = asio::error::host_not_found;
        // Addresses are tried in the resolver's order until one connects, all within the same
        // deadline.
        for (const TCP::endpoint& ep : eps) {
          // Opened here, close-on-exec from the start: kept connections must not leak into
          // programs this process starts (the browser, for one), which would hold them open.
          const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) {
            ec = ErrorCode(errno, boost::system::system_category());
            continue;
          }
          // A failed try can leave its socket open, and assign() refuses an open one.
          conn->plain->close();
          // From here the stream owns fd; it has to be closed by hand only if assign fails.
          conn->plain->socket().assign(ep.protocol(), fd, ec);
          if (ec) {
            ::close(fd);
            continue;
          }
          ec = Await(*conn, deadline, cancel, &stop,
                     [&](auto done) { conn->plain->async_connect(ep, done); });
          if (!ec || stop != Stop::kNone) break;
        }
        if (stop != Stop::kNone) {
          if (stop == Stop::kTimeout)
            return Failed(HTTPFailure::kTimeout, kOperationTimedOut,
                          "Connection timed out after " + elapsed() + " milliseconds");
          return stopped(0);
        }
        // Holds the last address's error. An unreachable network, too, is reported as
        // kConnectionRefused.
        if (ec) {
          return Failed(HTTPFailure::kConnectionRefused, kCouldntConnect,
                        "Failed to connect to " + host + " port " + std::to_string(port) +
                            " after " + elapsed() + " ms: Couldn't connect to server");
        }
        // Sends small writes at once instead of holding them back for an acknowledgement; a
        // failure to set it is ignored.
        conn->plain->socket().set_option(TCP::no_delay(true), ec);

        // Plain HTTP needs no tunnel: there the proxy gets the full address in the request line.
        if (target.https && proxy) {
          // A tunnel through the proxy to the server's TLS.
          http::request<http::empty_body> connect{http::verb::connect, Authority(target), 11};
          connect.set(http::field::host, Authority(target));
          if (!proxy->authorization.empty())
            connect.set(http::field::proxy_authorization, proxy->authorization);
          ec = Await(*conn, deadline, cancel, &stop,
                     [&](auto done) { http::async_write(*conn->plain, connect, done); });
          http::response_parser<http::empty_body> answer;
          answer.skip(true);  // a CONNECT answer has no body
          answer.header_limit(kHeaderLimit);
          if (!ec) {
            ec = Await(*conn, deadline, cancel, &stop, [&](auto done) {
              http::async_read_header(*conn->plain, conn->buf, answer, done);
            });
          }
          if (stop != Stop::kNone) return stopped(0);
          // Any 2xx opens the tunnel; a 407, for one, ends the request here.
          if (ec || answer.get().result_int() / 100 != 2) {
            return Failed(HTTPFailure::kOther, kRecvError,
                          ec ? "Proxy CONNECT aborted: " + ec.message()
                             : "Received HTTP code " + std::to_string(answer.get().result_int()) +
                                   " from proxy after CONNECT");
          }
        }
        if (target.https) {
          // The connected socket moves into the TLS stream. Plain is then reset, so that lowest()
          // and the exchange below use the TLS side.
          conn->tls.emplace(std::move(*conn->plain), shared_->tls);
          conn->plain.reset();
          SSL* s = conn->tls->native_handle();
          // The server name extension carries host names only, not IP addresses.
          if (!target.ip_literal) SSL_set_tlsext_host_name(s, target.host.c_str());
          if (!options_.insecure) {
            // A valid chain alone would accept a certificate issued for any other host. The
            // expected name is set on this connection, not on the context, which all hosts share.
            X509_VERIFY_PARAM* param = SSL_get0_param(s);
            // A wildcard must be a whole label: *.example.com can match, w*.example.com cannot.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (target.ip_literal) {
              X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
            } else {
              X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
            }
          }
          shared_->ResumeSession(key, s);
          ec = Await(*conn, deadline, cancel, &stop, [&](auto done) {
            conn->tls->async_handshake(ssl::stream_base::client, done);
          });
          if (stop != Stop::kNone) return stopped(0);
          if (ec) {
            // With verification off, the stored result may name a problem that did not stop the
            // handshake, so it is not consulted.
            std::string problem = options_.insecure ? "" : CertificateProblem(s);
            if (!problem.empty())
              return Failed(HTTPFailure::kCertificate, kPeerFailedVerification, problem);
            return Failed(HTTPFailure::kOther, kSSLConnectError,
                          "OpenSSL SSL_connect: " + ec.message() + " in connection to " +
                              target.host + ":" + std::to_string(target.port));
          }
        }
      }

      // A proxy for plain HTTP needs the full address in the request line; a server, also one
      // behind a tunnel, gets only path and query. The 11 stands for HTTP/1.1.
      http::request<http::string_body> req{post ? http::verb::post : http::verb::get,
                                           proxy && !target.https ? target.url
                                                                  : target.request_target,
                                           11};
      req.set(http::field::host, Authority(target));
      if (!options_.user_agent.empty()) req.set(http::field::user_agent, options_.user_agent);
      req.set(http::field::accept, "*/*");
      // For HTTPS the credentials went out with CONNECT; sent inside the tunnel they would reach
      // the server instead of the proxy.
      if (proxy && !target.https && !proxy->authorization.empty())
        req.set(http::field::proxy_authorization, proxy->authorization);
      for (const auto& [name, value] : request.headers) {
        // These three replace the values set above, so that none goes out twice; other names are
        // added and may repeat.
        if (ASCIIEqualFold(name, "Host") || ASCIIEqualFold(name, "Accept") ||
            ASCIIEqualFold(name, "User-Agent")) {
          req.set(name, value);
        } else {
          req.insert(name, value);
        }
      }
      if (post) {
        req.body() = request.body;
        // Sets Content-Length from the body, so it has to follow the assignment.
        req.prepare_payload();
      }

      Exchange x;
      std::optional<http::response_parser<http::buffer_body>> parser;
      std::string body;
      bool too_large = false;
      ErrorCode ec;
      // Takes either stream type and leaves its outcome in ec, x, parser, body and too_large. It
      // returns at the first error; the code after the call sorts out which one it was.
      auto on = [&](auto&& stream) {
        ec = Await(*conn, deadline, cancel, &stop,
                   [&](auto done) { http::async_write(stream, req, done); });
        if (ec) return;
        x.sent = true;
        // Interim 1xx answers are passed over: only the final one counts.
        for (;;) {
          // A parser reads one message only, so each header starts with a new one.
          parser.emplace();
          parser->header_limit(kHeaderLimit);
          // Beast's own limit is off because the loop below applies max_body and keeps the part
          // that fits.
          parser->body_limit(boost::none);
          ec = Await(*conn, deadline, cancel, &stop,
                     [&](auto done) { http::async_read_header(stream, conn->buf, *parser, done); });
          if (ec) return;
          x.got_any = true;
          const unsigned s = parser->get().result_int();
          // 101 is excepted because it is a final answer: what follows it is no longer HTTP.
          if (s >= 100 && s < 200 && s != 101) continue;
          break;
        }
        // The body through a buffer of its own: it grows with what arrives, never with what a
        // Content-Length promises.
        std::vector<char> chunk(64 * 1024);
        while (!parser->is_done()) {
          parser->get().body().data = chunk.data();
          parser->get().body().size = chunk.size();
          ec = Await(*conn, deadline, cancel, &stop,
                     [&](auto done) { http::async_read(stream, conn->buf, *parser, done); });
          // Beast's sign that the chunk is full, not a failure; the next pass offers the buffer
          // again.
          if (ec == http::error::need_buffer) ec = {};
          if (ec) return;
          // After a read, size holds the space left over: 60000 of 65536 left means that 5536
          // bytes came.
          const size_t n = chunk.size() - parser->get().body().size;
          // With max_body 100000 and 65536 bytes stored, room is 34464: a piece of that size still
          // passes, while one of 40000 is cut to it and marks the answer too large. The min keeps
          // the subtraction from wrapping.
          const size_t room = max_body - std::min(max_body, body.size());
          body.append(chunk.data(), std::min(n, room));
          if (n > room) {
            too_large = true;
            return;
          }
        }
      };
      if (conn->tls) on(*conn->tls); else on(*conn->plain);
      const bool reused = conn->reused;

      // Headers of the final answer, as sent.
      auto fill = [&] {
        const auto& res = parser->get();
        response.status = static_cast<long>(res.result_int());
        response.headers.clear();
        size_t bytes = 0;
        for (const auto& f : res) {
          std::string_view n(f.name_string().data(), f.name_string().size());
          std::string_view v(f.value().data(), f.value().size());
          // The 4 counts the colon, the space and the line end. Headers beyond the bound are left
          // out without failing the request.
          bytes += n.size() + v.size() + 4;
          if (bytes > kMaxStoredHeaderBytes) break;
          response.headers.emplace_back(std::string(TrimASCII(n)), std::string(TrimASCII(v)));
        }
      };
      // A failure once the answer's header arrived keeps its status, headers and what came of
      // the body, as libcurl does, unless it was a redirect being followed (then no answer came).
      auto with_answer = [&](HTTPResult r) {
        if (!x.got_any) return r;
        const unsigned st = parser->get().result_int();
        const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
        if (options_.follow_redirects && redirect &&
            parser->get().find(http::field::location) != parser->get().end())
          return r;
        fill();
        r.response = std::move(response);
        r.response.body = std::move(body);
        r.response.effective_url = target.url;
        return r;
      };
      // Comes before the look at ec, because a timeout or cancel usually leaves an error there
      // too, which would pass for a network failure or start a second attempt.
      if (stop != Stop::kNone) return with_answer(stopped(body.size()));
      // The connection is not given back, since the rest of the body is still on it; it closes
      // when it goes out of scope.
      if (too_large) {
        fill();
        response.body = std::move(body);
        response.effective_url = target.url;
        result.failure = HTTPFailure::kTooLarge;
        result.curl_code = kWriteError;
        result.error_text = "the answer is larger than " + std::to_string(max_body) + " bytes";
        return result;
      }
      if (ec) {
        if (reused && !x.got_any && attempt == 0) continue;  // the kept connection had gone
        if (!x.sent)
          return Failed(HTTPFailure::kOther, kSendError, "Send failure: " + ec.message());
        if (!x.got_any) {
          const bool nothing = ec == http::error::end_of_stream || ec == asio::error::eof;
          return Failed(HTTPFailure::kOther, nothing ? kGotNothing : kRecvError,
                        nothing ? "Empty reply from server" : "Recv failure: " + ec.message());
        }
        // The server closed before the body was complete. With 1000 bytes announced and 400
        // received, 600 are reported; a chunked body has no such count and gets the other text.
        if (ec == http::error::partial_message) {
          auto left = parser->content_length_remaining();
          return with_answer(Failed(
              HTTPFailure::kOther, kPartialFile,
              left ? "transfer closed with " + std::to_string(*left) + " bytes remaining to read"
                   : "transfer closed with outstanding read data remaining"));
        }
        return with_answer(
            Failed(HTTPFailure::kOther, kRecvError, "Recv failure: " + ec.message()));
      }
      fill();
      response.effective_url = target.url;
      // keep_alive() is false after "Connection: close" and for a body that ends only when the
      // connection does; such a connection closes when it goes out of scope.
      x.keep = parser->keep_alive() && parser->is_done();
      // Done after the answer was read, not after the handshake: in TLS 1.3 the tickets needed to
      // resume arrive later, with the data.
      if (conn->tls) shared_->KeepSession(key, conn->tls->native_handle());
      const unsigned status = parser->get().result_int();
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 ||
                            status == 308;
      auto location = response.Header("Location");
      // A redirect status without a Location header is returned as an ordinary answer.
      if (options_.follow_redirects && redirect && location) {
        // Given back before the next hop, so that a redirect within the same host can take it up
        // again.
        if (x.keep) shared_->give(std::move(conn));
        if (hop >= kMaxRedirects) {
          return Failed(HTTPFailure::kOther, kTooManyRedirects,
                        "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
        }
        auto base = boost::urls::parse_uri(target.url);
        auto ref = boost::urls::parse_uri_reference(TrimASCII(*location));
        boost::urls::url next;
        if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
          return Failed(HTTPFailure::kBadRequest, kURLMalformat,
                        "URL rejected: Malformed input to a URL function");
        }
        // The new address passes the same checks as the first, so another scheme or user info in
        // it ends the request.
        auto t = ParseTarget(next.buffer(), &code);
        if (!t) return Failed(HTTPFailure::kBadRequest, code, t.error().text());
        target = std::move(*t);
        // As browsers and libcurl do: 301, 302 and 303 go on as GET without the body; 307 and
        // 308 repeat the request as it was.
        if (status == 301 || status == 302 || status == 303) post = false;
        break;
      }
      response.body = std::move(body);
      // Another thread may take the connection from this moment on; nothing below touches it.
      if (x.keep) shared_->give(std::move(conn));
      return result;
    }
  }
}

}  // namespace corvane::net
