// The node as the agent hears it: an HTTP answerer on loopback, in this process, gives every
// request the agent makes the next answer of the input, so ProtectRaw publishes, encrypts and
// places its footer, and the check of the result and of a secure-reply notice look their
// records up, all on whatever the node says.
//
// Input: answers separated by NUL bytes, each "NNN " (its status) or nothing (200) and a body.
// "$POSTED" in a body stands for the last body the agent posted in this input, so an answer can
// hand the agent's own attestation back, and "$BINDING" for the identity it published when it was
// set up. Requests beyond the answers get 404 {"found":false}.
//
// What must hold: nothing crashes; a message is protected only when the node said it kept its
// record; a message is never "verified" unless an answer gave the agent's own record back (the
// node cannot sign for the sender); a reply notice is never confirmed (no answer can carry a
// gateway's signature); a protected message still holds the text it was given. CORVANE_FUZZ_TRACE=1 prints each request and the answer it got.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/identity_watch.h"
#include "base/log.h"
#include "app/core/familiar.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/incoming/check_raw.h"
#include "app/incoming/secure_reply.h"
#include "app/outgoing/mime_rewrite.h"
#include "base/json.h"
#include "protect/secure_reply.h"
#include "support/temp_dir.h"

namespace {

using namespace corvane::app;

constexpr char kMessage[] =
    "From: Ann <ann@example.org>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Subject: Figures\r\n"
    "Message-ID: <f1@example.org>\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "The figures are attached.\r\n";
const std::vector<std::string> kRecipients = {"bob@example.org"};

// One request at a time, each on its own connection (the answers close them).
class Answerer {
 public:
  Answerer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      __builtin_trap();
    port_ = ntohs(sa.sin_port);
    trace_ = std::getenv("CORVANE_FUZZ_TRACE") != nullptr;
    std::thread([this] { serve(); }).detach();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Load(std::string_view input) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.clear();
    echoed_ = false;
    attest_kept_ = false;
    posted_.clear();
    while (!input.empty()) {
      const size_t end = input.find('\0');
      answers_.emplace_back(input.substr(0, end));
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
  }
  bool Tracing() const { return trace_; }
  // Whether an answer to the attestation's POST said the node kept it.
  bool AttestationKept() {
    std::lock_guard<std::mutex> lock(mu_);
    return attest_kept_;
  }
  bool Echoed() {
    std::lock_guard<std::mutex> lock(mu_);
    return echoed_;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      answer(c);
      close(c);
    }
  }

  void answer(int c) {
    std::string in;
    char buf[16384];
    size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    if (size_t at = in.find("\r\nContent-Length: "); at != std::string::npos && at < head_end)
      length = std::strtoul(in.c_str() + at + 18, nullptr, 10);
    while (in.size() < head_end + 4 + length) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string request_line = in.substr(0, in.find("\r\n"));
    std::string status = "200", body = R"({"found":false})";
    {
      std::lock_guard<std::mutex> lock(mu_);
      const bool attest = in.rfind("POST /api/protect/attest ", 0) == 0;
      if (in.rfind("POST ", 0) == 0) {
        posted_ = in.substr(head_end + 4, length);
        if (in.rfind("POST /api/protect/publish ", 0) == 0) binding_ = posted_;
      }
      // The organisation look-up runs on a thread of its own, at no fixed point among the
      // others: it always finds nothing, so that an input means the same every time.
      if (answers_.empty() || in.find(" /api/protect/org?") < in.find("\r\n")) {
        status = "404";
      } else {
        body = std::move(answers_.front());
        answers_.pop_front();
        if (body.size() >= 4 && body[3] == ' ' && body[0] >= '1' && body[0] <= '5' &&
            isdigit(static_cast<unsigned char>(body[1])) &&
            isdigit(static_cast<unsigned char>(body[2]))) {
          status = body.substr(0, 3);
          body.erase(0, 4);
        }
        for (size_t at = body.find("$POSTED"); at != std::string::npos;
             at = body.find("$POSTED", at + posted_.size())) {
          body.replace(at, 7, posted_);
          echoed_ = echoed_ || !posted_.empty();
        }
        for (size_t at = body.find("$BINDING"); at != std::string::npos;
             at = body.find("$BINDING", at + binding_.size()))
          body.replace(at, 8, binding_);
      }
      if (attest) {
        auto v = corvane::ParseJSON(body);
        const corvane::json::value* ok =
            v.ok() && v->is_object() ? v->as_object().if_contains("ok") : nullptr;
        attest_kept_ = attest_kept_ || (ok != nullptr && ok->is_bool() && ok->as_bool());
      }
    }
    if (trace_) std::fprintf(stderr, "%s -> %s %.200s\n", request_line.c_str(), status.c_str(),
                             body.c_str());
    const std::string out = "HTTP/1.1 " + status + " X\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  bool trace_ = false;
  std::mutex mu_;
  std::deque<std::string> answers_;  // guarded by mu_
  std::string posted_;               // guarded by mu_
  std::string binding_;              // guarded by mu_
  bool echoed_ = false;              // guarded by mu_
  bool attest_kept_ = false;         // guarded by mu_
};

Answerer& SharedAnswerer() {
  static Answerer* a = new Answerer();
  return *a;
}

App& SharedApp() {
  static std::shared_ptr<App> a = [] {
    static const std::string kHome = corvane::test::MakeTempDir("corvane-fuzz");
    corvane::SetLogLevel(corvane::LogLevel::kWarning);  // no log line per request
    setenv("HOME", kHome.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    SetVaultKDFParamsForTest({1, 64, 4, 1000});
    SharedAnswerer().Load("");
    auto made = App::New(SharedAnswerer().base(), false);
    made->watch().StopMonitor();  // its look-ups of the own identity would take answers at random
    made->stores().SetFamiliar(std::make_shared<Familiar>());
    (void)made->Setup("", "fuzz passphrase", "ann@example.org", "");
    return made;
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  App& a = SharedApp();
  SharedAnswerer().Load(std::string_view(reinterpret_cast<const char*>(data), size));

  auto out = ProtectRaw(a, kMessage, kRecipients);
  if (out.ok()) {
    // Signed or sealed mail carries the record's identifier: only a record the node kept.
    if (!SharedAnswerer().AttestationKept()) __builtin_trap();
    if (out->mode != kModeEncrypted && out->message.find("The figures are attached.") ==
                                           std::string::npos)
      __builtin_trap();
    RawCheckInput in;
    in.raw = out->message;
    in.readers = {"bob@example.org"};  // read as its recipient
    const RawCheckResult whole = CheckRawMessage(a, in);
    if (corvane::protect::OutcomeName(whole.check.verdict.outcome).empty()) __builtin_trap();
    if (whole.check.verdict.outcome == corvane::protect::Outcome::kVerified &&
        !SharedAnswerer().Echoed())
      __builtin_trap();
    if (SharedAnswerer().Tracing()) {
      std::fprintf(stderr, "checked: %s\n",
                   std::string(corvane::protect::OutcomeName(whole.check.verdict.outcome)).c_str());
    }
  }

  // A reply notice: its record, the gateways, the message and its anchor all come from the
  // answers that are left.
  static const std::string kNotice =
      corvane::protect::ReplyMailBody("kelenc:v1:e30=", std::string(64, 'a'));
  CheckResult reply = Check(a, "secure@example.org", "Reply", kNotice, {}, {});
  if (reply.verdict.outcome == corvane::protect::Outcome::kSecureReply || !reply.decrypted.empty())
    __builtin_trap();
  return 0;
}
