// The outgoing proxy along its whole road: the fuzzer is the mail program, speaking SMTP over
// loopback to the agent's SMTP proxy with its real backend (ProtectRaw for ordinary mail,
// SecureRaw for messages that ask for a secure link, as the agent's server sets them up), an
// unlocked identity, the node as an in-process answerer (node_answerer.h) and an in-process
// upstream mail server that takes what the proxy relays.
//
// Input: a flags byte, a tape of upstream decisions, what the mail program sends, then the node's
// answers:
//   byte 0     bits 0-2: the tape's length (0-7 bytes), which follows at once; bit 3: the upstream
//              server is addressed by a name that is not a loopback one ("127.1"), so that mail
//              is only protected after a login (which the proxy never sends in the clear to such
//              a server: this one offers no STARTTLS)
//   tape       each step of the upstream server (greeting, EHLO, AUTH, MAIL, each RCPT, DATA, the
//              message, RSET) takes its next two bits: go on, refuse for good (5xx), refuse for now
//              (4xx), or drop the connection without an answer; no tape: every step goes on
//   client     up to the first NUL; each 0x01 byte ends one write (and is not sent)
//   answers    the rest: the node's answers, NUL-separated, as node_answerer.h reads them, where
//              "$PROOF" stands for a trusted gateway's proof of the sender's mailbox and
//              "$VIEWER" for that gateway's viewer key (the App's clock stands still)
//
// What must never happen (each traps): a connection of the proxy ending on an exception; a 250
// to the message's final dot without the upstream server's 250 to its own, or the other way
// round; a message counted as signed, encrypted or sent as a secure link that went upstream
// without that protection, or protected without the node keeping its record; a message asking
// for a secure link relayed as mail (as it was written, or signed); mail protected for a mail
// program that did not log in to a server that is not on this computer; the memory of one
// session growing far past what it was sent (the proxy's bounds are small here: 8 KiB per
// message in memory, 32 KiB for all, the rest spooled). Hangs and total memory are libFuzzer's
// -timeout and -rss_limit_mb. CORVANE_FUZZ_TRACE=1 prints the node's requests, the upstream
// dialogue, what it took and the counts.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/familiar.h"
#include "app/core/identity.h"
#include "app/core/identity_watch.h"
#include "app/core/network.h"
#include "app/core/phrase.h"
#include "app/node/gateway_trust.h"
#include "app/core/vault.h"
#include "app/outgoing/protect_text.h"
#include "app/outgoing/smtp_proxy.h"
#include "app/outgoing/text_part.h"
#include "app/secure/secure_mail.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "protect/attestation.h"
#include "protect/extract.h"
#include "protect/identity.h"
#include "protect/secure_message.h"
#include "node_answerer.h"
#include "support/ports.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_FUZZ_ASAN 1
#endif
#endif
#ifdef CORVANE_FUZZ_ASAN
#include <sanitizer/allocator_interface.h>
#endif

using namespace corvane;
using namespace corvane::app;

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

bool Tracing() {
  static const bool kOn = std::getenv("CORVANE_FUZZ_TRACE") != nullptr;
  return kOn;
}

// ---- what the process itself says ----

// The SMTP server catches whatever a connection throws and logs it on standard error; such a line
// is a fault here. Standard error goes through this filter on its way to descriptor 2, written at
// once, so nothing of a sanitizer's or libFuzzer's own report is held back.
std::atomic<bool> g_connection_failed{false};

ssize_t FilterStderr(void*, const char* buf, size_t size) {
  const std::string_view text(buf, size);
  if (text.find("smtp/server connection from") != std::string_view::npos &&
      (text.find(" ended: ") != std::string_view::npos ||
       text.find(" ended by an unknown failure") != std::string_view::npos ||
       text.find("could not be ended cleanly") != std::string_view::npos))
    g_connection_failed = true;
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(2, buf + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

void WatchStderr() {
  cookie_io_functions_t io{};
  io.write = FilterStderr;
  if (FILE* f = fopencookie(nullptr, "w", io)) {
    setvbuf(f, nullptr, _IONBF, 0);
    stderr = f;
  }
}

// The live heap and its peak since the last Mark (with AddressSanitizer's allocator only).
#ifdef CORVANE_FUZZ_ASAN
std::atomic<int64_t> g_live{0}, g_peak{0};
void OnMalloc(const volatile void*, size_t size) {
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void OnFree(const volatile void* p) {
  if (p != nullptr)
    g_live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<void*>(p))));
}
void WatchHeap() { __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree); }
int64_t MarkHeap() {
  const int64_t now = g_live.load();
  g_peak = now;
  return now;
}
int64_t HeapPeak() { return g_peak.load(); }
#else
void WatchHeap() {}
int64_t MarkHeap() { return 0; }
int64_t HeapPeak() { return 0; }
#endif

// ---- the upstream mail server ----

struct Relayed {
  std::string message;  // dot-stuffing undone
  bool logged_in = false;
};

// One listening socket for the whole run; every connection is served on a thread of its own
// (the proxy may open another while one is kept), from one tape per input.
class Upstream {
 public:
  Upstream() {
    fd_ = corvane::test::ListenLoopback(16, &port_);
    if (fd_ < 0) std::abort();
    std::thread([this] { accept_loop(); }).detach();
  }
  int port() const { return port_; }

  void Load(std::vector<uint8_t> tape) {
    std::lock_guard<std::mutex> lock(mu_);
    tape_ = std::move(tape);
    bit_ = 0;
    relayed_.clear();
  }
  // Waits until every connection of this input has ended; false after 20 s.
  bool Idle() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return active_ == 0; });
  }
  std::vector<Relayed> relayed() {
    std::lock_guard<std::mutex> lock(mu_);
    return relayed_;
  }

 private:
  enum Step { kGo = 0, kRefuse = 1, kLater = 2, kDrop = 3 };

  Step next() {
    std::lock_guard<std::mutex> lock(mu_);
    if (tape_.empty()) return kGo;
    const size_t at = bit_ % (tape_.size() * 8);
    bit_ += 2;
    return static_cast<Step>((tape_[at / 8] >> (at % 8)) & 3);
  }

  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++active_;
      }
      std::thread([this, c] {
        timeval tv{15, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        serve(c);
        ::close(c);
        std::lock_guard<std::mutex> lock(mu_);
        --active_;
        cv_.notify_all();
      }).detach();
    }
  }

  static bool Send(int c, std::string_view s) {
    if (Tracing()) std::fprintf(stderr, "upstream> %.*s", static_cast<int>(s.size()), s.data());
    return corvane::test::SendAll(c, s);
  }

  // The next line without its CR LF; false at the end of the stream.
  static bool ReadLine(int c, std::string& buf, std::string* line) {
    for (;;) {
      if (size_t end = buf.find("\r\n"); end != std::string::npos) {
        *line = buf.substr(0, end);
        buf.erase(0, end + 2);
        if (Tracing()) std::fprintf(stderr, "upstream< %.200s\n", line->c_str());
        return true;
      }
      char tmp[16384];
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  // The reply for a step that went on, or its refusal; false when the connection is dropped.
  bool Answer(int c, std::string_view ok) {
    switch (next()) {
      case kRefuse: return Send(c, "554 5.7.1 refused by the upstream server\r\n");
      case kLater: return Send(c, "451 4.3.0 try again later\r\n");
      case kDrop: return false;
      default: return Send(c, ok);
    }
  }

  void serve(int c) {
    std::string buf, line;
    if (!Answer(c, "220 upstream.example ESMTP\r\n")) return;
    bool logged_in = false;
    bool mail = false;
    size_t rcpts = 0;
    while (ReadLine(c, buf, &line)) {
      std::string verb = line.substr(0, line.find(' '));
      for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      bool go = true;
      if (verb == "EHLO" || verb == "HELO") {
        go = Answer(c,
                    "250-upstream.example\r\n250-AUTH PLAIN\r\n250-SIZE 1048576\r\n"
                    "250-8BITMIME\r\n250 ENHANCEDSTATUSCODES\r\n");
      } else if (verb == "AUTH") {
        if (line.find(' ', 5) == std::string::npos) {  // the credentials on a line of their own
          if (!Send(c, "334 \r\n") || !ReadLine(c, buf, &line)) return;
        }
        const Step s = next();
        if (s == kDrop) return;
        go = s == kGo ? Send(c, "235 2.7.0 Authentication succeeded\r\n")
                      : Send(c, "535 5.7.8 Authentication credentials invalid\r\n");
        logged_in = logged_in || s == kGo;
      } else if (verb == "MAIL") {
        const Step s = next();
        if (s == kDrop) return;
        go = s == kGo ? Send(c, "250 2.1.0 Ok\r\n")
                      : Send(c, s == kRefuse ? "553 5.7.1 sender refused\r\n"
                                             : "451 4.3.0 try again later\r\n");
        mail = s == kGo;
        rcpts = 0;
      } else if (verb == "RCPT") {
        const Step s = next();
        if (s == kDrop) return;
        go = s == kGo ? Send(c, "250 2.1.5 Ok\r\n")
                      : Send(c, s == kRefuse ? "550 5.1.1 no such user\r\n"
                                             : "450 4.2.0 mailbox busy\r\n");
        if (s == kGo && mail) ++rcpts;
      } else if (verb == "DATA") {
        if (!mail || rcpts == 0) {
          go = Send(c, "503 5.5.1 no valid recipients\r\n");
        } else {
          const Step s = next();
          if (s == kDrop) return;
          if (s != kGo) {
            go = Send(c, s == kRefuse ? "554 5.5.0 no\r\n" : "451 4.3.0 not now\r\n");
          } else {
            if (!Send(c, "354 End data with <CR><LF>.<CR><LF>\r\n")) return;
            std::string message;
            for (;;) {
              if (!ReadLine(c, buf, &line)) return;  // cut short: nothing was taken
              if (line == ".") break;
              if (!line.empty() && line[0] == '.') line.erase(0, 1);
              message.append(line).append("\r\n");
            }
            mail = false;
            const Step end = next();
            if (end == kDrop) return;
            if (end == kGo) {
              // Kept before the answer, so that the proxy never has it before this does.
              {
                std::lock_guard<std::mutex> lock(mu_);
                relayed_.push_back({std::move(message), logged_in});
              }
              go = Send(c, "250 2.0.0 Ok: queued\r\n");
            } else {
              go = Send(c, end == kRefuse ? "554 5.7.1 message refused\r\n"
                                          : "451 4.3.0 message not taken now\r\n");
            }
          }
        }
      } else if (verb == "RSET") {
        mail = false;
        go = Answer(c, "250 2.0.0 Ok\r\n");
      } else if (verb == "NOOP") {
        go = Send(c, "250 2.0.0 Ok\r\n");
      } else if (verb == "QUIT") {
        (void)Send(c, "221 2.0.0 Bye\r\n");
        return;
      } else {
        go = Send(c, "502 5.5.2 command not recognised\r\n");
      }
      if (!go) return;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> tape_;     // guarded by mu_
  size_t bit_ = 0;                // guarded by mu_
  std::vector<Relayed> relayed_;  // guarded by mu_
  int active_ = 0;                // guarded by mu_
};

// ---- the agent ----

corvane::fuzz::NodeAnswerer& Node() {
  static auto* a = new corvane::fuzz::NodeAnswerer();
  return *a;
}

Upstream& Sink() {
  static auto* u = new Upstream();
  return *u;
}

const std::string& Home() {
  static const std::string kHome = corvane::test::MakeTempDir("corvane-fuzz-proxy");
  return kHome;
}

// The App's clock stands still, so that the gateways it trusts never need fetching again and an
// input means the same at every run.
constexpr int64_t kNow = 1780000000LL * 1000000000LL;
constexpr int64_t kDay = 86400LL * 1000000000LL;

// What a node of the development network would hand out for a proven sender: a gateway that
// validator 1 authorised (its seed is public, see devnode/dev_keys), the gateway's proof of the
// identity's mailbox ("$PROOF" in an answer) and its viewer key ("$VIEWER"), so that a secure
// link can be made and published when the answers say so.
void TrustOneGateway(App& app) {
  const auto validator = crypto::Ed25519Key::FromSeed(
      crypto::SHA256(AsBytes("corvane development validator 1")));
  const auto gateway = crypto::Ed25519Key::FromSeed(Bytes(32, 0x47));
  if (!validator || !gateway) std::abort();
  GatewayAuth auth;
  auth.gateway_pub = gateway->Public();
  auth.domain = "example.org";
  auth.issuer_pub = validator->Public();
  auth.ts_nano = kNow - kDay;
  auth.signature = validator->Sign(GatewayAuthSignable(auth.gateway_pub, auth.domain, auth.ts_nano));
  if (app.network().gateways()->replace({auth}, kNow) != 1) std::abort();

  auto cur = app.identity().current();
  if (!cur) std::abort();
  protect::MailboxProof proof;
  proof.email = cur->email;
  proof.address = cur->keys->address;
  proof.gateway_pub = gateway->Public();
  proof.ts_nano = kNow - kDay;
  proof.expires_nano = kNow + 365 * kDay;
  proof.signature = gateway->Sign(protect::ProofSignable(proof.email, proof.address,
                                                         proof.gateway_pub, proof.ts_nano,
                                                         proof.expires_nano));
  protect::ViewerKey viewer;
  viewer.gateway_pub = gateway->Public();
  viewer.viewer_pub = *crypto::X25519PublicFromScalar(Bytes(32, 0x56));
  viewer.domain = "example.org";
  viewer.ts_nano = kNow - kDay;
  viewer.signature = gateway->Sign(viewer.Signable());
  if (!proof.Verify() || !viewer.Verify() || !app.network().GatewayTrusted(gateway->Public()))
    std::abort();
  Node().SetPlaceholder("$PROOF", ToJSON(proof.ToJSON()));
  Node().SetPlaceholder("$VIEWER", ToJSON(viewer.ToJSON()));
}

std::shared_ptr<App> SharedApp() {
  static std::shared_ptr<App> a = [] {
    WatchStderr();
    WatchHeap();
    corvane::SetLogLevel(corvane::LogLevel::kWarning);  // no log line per message
    setenv("HOME", Home().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    SetVaultKDFParamsForTest({1, 64, 4, 1000});
    Node().Load("");
    auto made = App::New(Node().base(), false);
    made->network().SetClockForTest([] { return kNow; });
    made->watch().StopMonitor();  // its look-ups of the own identity would take answers at random
    made->stores().SetFamiliar(std::make_shared<Familiar>());
    if (!made->Setup("", "fuzz passphrase", "ann@example.org", "Ann").ok()) std::abort();
    TrustOneGateway(*made);
    return made;
  }();
  return a;
}

// What the secure-link branch made in this input (the notices it handed the proxy to send).
std::mutex g_made_mu;
std::vector<std::string> g_made;

SecureLinkHooks RealSecureLinks() {
  return SecureLinkHooks{
      [](std::string_view message) { return SecureRequested(message); },
      [](App& app, std::string_view message, const std::string&,
         const std::vector<std::string>& recipients) {
        auto r = SecureRaw(app, message, recipients);
        if (r) {
          std::lock_guard<std::mutex> lock(g_made_mu);
          g_made.push_back(*r);
        }
        return r;
      }};
}

net::SMTPServerOptions SmallServer(const std::string& spool) {
  net::SMTPServerOptions o;
  o.domain = "corvane.localhost";
  o.max_message_bytes = 256u << 10;
  o.max_recipients = 8;
  o.memory_per_message = 8u << 10;
  o.memory_total = 32u << 10;
  o.spool_dir = spool;
  o.spool_total = 512u << 10;
  o.processing_total = 128u << 10;
  // The mail program always ends its side, so no read waits this long; a hang shows as one.
  o.read_timeout = o.write_timeout = o.login_timeout = std::chrono::seconds(20);
  o.transaction_timeout = std::chrono::seconds(30);
  return o;
}

// The proxy of one input on the same port as the one before (a new port per input would run
// the loopback out of ports): Close lets go of it, but a moment may pass.
std::shared_ptr<SMTPProxy> StartProxy(bool remote, int* port) {
  static int listen_port = 0;
  static const std::string kSpool = [] {
    std::string d = Home() + "/spool";
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  auto p = SMTPProxy::New(SharedApp(),
                          UpstreamConfig{remote ? "127.1" : "127.0.0.1", Sink().port(), false},
                          /*require_tls=*/false);
  p->SetSecureLinks(RealSecureLinks());
  p->SetTimeoutsForTest({std::chrono::seconds(5), std::chrono::seconds(15)});
  p->SetServerOptionsForTest(SmallServer(kSpool));
  auto addr = p->Start(listen_port);
  for (int i = 0; !addr && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    addr = p->Start(listen_port);
  }
  if (!addr) std::abort();
  *port = listen_port = std::stoi(addr->substr(addr->rfind(':') + 1));
  return p;
}

// A connection from the next of 250 loopback source addresses: the mail program closes first,
// so each input leaves a TIME_WAIT connection, and from 127.0.0.1 alone the ports run out.
int ConnectFrom(int port) { return corvane::test::ConnectFromLoopback(port, "smtp_proxy_fuzz"); }

// The replies' codes, every line checked for its form; a last line cut short is allowed.
std::vector<int> ReplyCodes(std::string_view out) {
  std::vector<int> codes;
  while (!out.empty()) {
    const size_t end = out.find("\r\n");
    if (end == std::string_view::npos) break;
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(end + 2);
    Require(line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
            line[2] >= '0' && line[2] <= '9');
    Require(line.size() == 3 || line[3] == ' ' || line[3] == '-');
    for (char ch : line) Require((static_cast<unsigned char>(ch) >= 0x20 || ch == '\t') && ch != 0x7f);
    if (line.size() > 3 && line[3] == '-') continue;
    codes.push_back((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
  }
  return codes;
}

// A message as the proxy's protection leaves it: sealed, or its text ending in the footer. The
// text as read, and the bytes as written for a text whose charset cannot be read.
bool LooksProtected(std::string_view message) {
  return !AlreadyProtected(FindTextPart(message).text).empty() ||
         message.find(protect::kArmorBegin) != std::string_view::npos ||
         message.find(protect::kSignaturePrefix) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 300000) return 0;
  std::shared_ptr<App> app = SharedApp();
  const uint8_t flags = data[0];
  const size_t tape = flags & 7;
  const bool remote = (flags & 8) != 0;
  if (1 + tape > size) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1 + tape, size - 1 - tape);
  const size_t nul = rest.find('\0');
  const std::string_view client = rest.substr(0, nul);
  const std::string_view answers =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  Sink().Load(std::vector<uint8_t>(data + 1, data + 1 + tape));
  Node().Load(answers);
  {
    std::lock_guard<std::mutex> lock(g_made_mu);
    g_made.clear();
  }
  g_connection_failed = false;
  const int64_t heap_before = MarkHeap();

  int port = 0;
  std::shared_ptr<SMTPProxy> proxy = StartProxy(remote, &port);
  const int fd = ConnectFrom(port);
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  });
  for (std::string_view left = client;;) {
    const size_t cut = left.find('\x01');
    // Stops early when the proxy has ended the session.
    if (!corvane::test::SendAll(fd, left.substr(0, cut)) || cut == std::string_view::npos) break;
    left.remove_prefix(cut + 1);
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  proxy->Close();
  // The session has logged out (and so let go of its upstream link) before its socket closed.
  Require(Sink().Idle());
  const ProxyStats stats = proxy->Stats();
  proxy.reset();
  const int64_t heap_peak = HeapPeak();

  Require(!g_connection_failed);

  // The mail program's view: a 250 after a 354 is the answer to a message's final dot.
  const std::vector<int> codes = ReplyCodes(out);
  int64_t told_250 = 0;
  for (size_t i = 0; i + 1 < codes.size(); ++i)
    if (codes[i] == 354 && codes[i + 1] == 250) ++told_250;

  const std::vector<Relayed> relayed = Sink().relayed();
  std::vector<std::string> made;
  {
    std::lock_guard<std::mutex> lock(g_made_mu);
    made = g_made;
  }
  int64_t as_secure = 0, looks_protected = 0;
  for (const Relayed& r : relayed) {
    if (Tracing()) {
      std::string shown;
      for (unsigned char ch : r.message) {
        if (ch == '\n') shown += "\\n\n";
        else if (ch == '\r') shown += "\\r";
        else if (ch < 0x20 || ch >= 0x7f) shown += "\\x" + std::string(1, "0123456789abcdef"[ch >> 4]) + "0123456789abcdef"[ch & 15];
        else shown += static_cast<char>(ch);
      }
      std::fprintf(stderr, "relayed message:\n%s", shown.c_str());
    }
    bool is_notice = false;
    for (const auto& m : made) is_notice = is_notice || m == r.message;
    if (is_notice) {
      ++as_secure;
      Require(r.logged_in || !remote);
      continue;
    }
    // A message that asks for a secure link goes as one or not at all: never as mail, signed or
    // not.
    Require(!SecureRequested(r.message));
    if (LooksProtected(r.message)) ++looks_protected;
  }
  if (Tracing())
    std::fprintf(stderr,
                 "relayed %zu (notices %lld, protected-looking %lld), told 250: %lld; counted "
                 "sent %lld signed %lld encrypted %lld secure %lld raw %lld; heap +%lld\n",
                 relayed.size(), static_cast<long long>(as_secure),
                 static_cast<long long>(looks_protected), static_cast<long long>(told_250),
                 static_cast<long long>(stats.sent), static_cast<long long>(stats.signed_mail),
                 static_cast<long long>(stats.encrypted), static_cast<long long>(stats.secure),
                 static_cast<long long>(stats.passed_raw),
                 static_cast<long long>(heap_peak - heap_before));

  // Every message the mail program was told is sent, the upstream server took, and no other.
  Require(told_250 == static_cast<int64_t>(relayed.size()));
  Require(stats.sent == static_cast<int64_t>(relayed.size()));
  Require(stats.sent == stats.signed_mail + stats.encrypted + stats.secure + stats.passed_raw);
  // Counted as protected: went out protected, on a record the node kept.
  Require(stats.secure == as_secure);
  Require(as_secure == 0 || Node().Kept("/api/protect/secure/publish"));
  Require(stats.signed_mail + stats.encrypted <= looks_protected);
  Require(stats.signed_mail + stats.encrypted == 0 || Node().AttestationKept());
  // Nothing is signed or sealed for a mail program that did not log in to a remote server.
  if (remote) {
    int64_t anonymous = 0;
    for (const Relayed& r : relayed) anonymous += r.logged_in ? 0 : 1;
    if (anonymous == static_cast<int64_t>(relayed.size()))
      Require(stats.signed_mail + stats.encrypted + stats.secure == 0);
  }
  // One session's memory: what it was sent, a few times over, and a fixed allowance.
  Require(heap_peak - heap_before < (8 << 20) + 32 * static_cast<int64_t>(size));
  return 0;
}
