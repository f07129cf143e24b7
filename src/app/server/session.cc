#include "app/server/session.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/core/data_dir.h"
#include "app/server/guard.h"
#include "base/bytes.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

namespace corvane::app {

namespace {

constexpr auto kCodeLifetime = std::chrono::seconds(120);
constexpr size_t kHandshakeLimit = 1024;

// "application/json", alone or with parameters; what a page's script sends, and never what a
// form of another site can.
bool IsJSONType(std::string_view v) {
  constexpr std::string_view kType = "application/json";
  if (v.substr(0, kType.size()) != kType) return false;
  v.remove_prefix(kType.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v.empty() || v.front() == ';';
}

// The Content-Length of the request (saturated), 0 without one.
uint64_t AnnouncedLength(const Call& call) {
  std::string v = call.header("content-length");
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;  // the parser admitted only digits
    n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::string RandomHex(size_t n, const char* fatal_prefix) {
  Bytes b(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(b.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A fatal log line: date and time in front, as every line on standard error.
      LogPlain(std::string(fatal_prefix) + std::strerror(errno));
      std::exit(1);
    }
    got += static_cast<size_t>(r);
  }
  return HexEncode(b);
}

std::string NewSessionToken() {
  return RandomHex(32, "corvane: no randomness for the session token: ");
}

Result<std::string> SessionTokenPath() { return DataPath("session-token"); }

Status WriteSessionToken(const std::string& token) {
  auto path = SessionTokenPath();
  if (!path) return path.error();
  return WriteFileAtomic(*path, token);
}

std::string ReadSessionToken() {
  auto path = SessionTokenPath();
  if (!path) return "";
  auto content = ReadFile(*path, 4096);
  if (!content) return "";
  return TrimSpace(*content);
}

void RemoveSessionToken(const std::string& token) {
  if (token.empty()) return;
  auto path = SessionTokenPath();
  if (!path) return;
  auto content = ReadFile(*path, 4096);
  if (content && TrimSpace(*content) == token) ::unlink(path->c_str());
}

std::string Session::Token() {
  MutexLock lock(mu_);
  return token_;
}

bool Session::TokenOK(std::string_view value) {
  MutexLock lock(mu_);
  if (token_.empty() || value.size() != token_.size()) return false;
  return ConstantTimeEqual(AsBytes(token_), AsBytes(value));
}

std::string Session::NewCode() {
  std::string code = RandomHex(16, "corvane: no randomness: ");
  auto now = now_();
  MutexLock lock(mu_);
  for (auto it = codes_.begin(); it != codes_.end();) {
    if (it->second < now) it = codes_.erase(it); else ++it;
  }
  codes_[code] = now + kCodeLifetime;
  return code;
}

Status Session::WriteFile() { return WriteSessionToken(Token()); }

void Session::RemoveFile() {
  std::string token = Token();
  MutexLock file(file_mu_);
  RemoveSessionToken(token);
}

Answer Session::Handshake(Call& call) {
  if (!LocalHost(call.header("host")) || call.method() != "POST" ||
      !IsJSONType(call.header("content-type")))
    return Refusal(kGuardRefusal);
  if (!OriginAllowed(call.header("origin"))) return Refusal(kCrossOrigin);
  // Only the first 1,024 bytes are read, but a body announced as larger than anything this
  // server takes would only be waited for until the body deadline.
  if (AnnouncedLength(call) >= kDecodeLimit)
    return Answer{413, "text/plain; charset=utf-8", "413 Payload Too Large\n", {}};

  auto body = call.ReadBody(kHandshakeLimit);
  std::string code;
  if (body) {
    // The first JSON value within the first 1,024 bytes; what follows it is not read.
    json::stream_parser p;
    boost::system::error_code ec;
    p.write_some(body->bytes.data(), body->bytes.size(), ec);
    if (!ec && p.done()) {
      json::value v = p.release();
      if (v.is_object()) {
        if (const json::value* c = FindFold(v.as_object(), "code"); c && c->is_string())
          code = std::string(c->as_string());
      }
    }
  }
  if (code.empty()) return Refusal("no code");

  bool found = false, was_spent = false;
  std::chrono::steady_clock::time_point expiry;
  {
    MutexLock lock(mu_);
    auto it = codes_.find(code);
    was_spent = spent_.count(code) > 0;
    if (it != codes_.end()) {
      found = true;
      expiry = it->second;
      codes_.erase(it);
      spent_.insert(code);
    }
  }
  if (was_spent) {
    std::string fresh = NewSessionToken();
    uint64_t seq;
    {
      MutexLock lock(mu_);
      token_ = fresh;
      seq = ++token_seq_;
    }
    {
      // Of concurrent replacements the file keeps the last one made, the server's token.
      MutexLock file(file_mu_);
      if (seq > file_seq_) {
        (void)WriteSessionToken(fresh);
        file_seq_ = seq;
      }
    }
    return Refusal("this link was already used");
  }
  if (!found || expiry < now_()) return Refusal("this link has expired");
  json::object out{{"token", Token()}};
  return {200, "application/json", ToJSON(out) + "\n", {}};
}

}  // namespace corvane::app
