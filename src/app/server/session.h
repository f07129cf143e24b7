// The session of the page with this run: its token, the one-time codes that open the page, the
// handshake that trades a code for the token, and the session-token file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/server/call.h"
#include "base/error.h"
#include "base/mutex.h"

namespace corvane::app {

// `n` random bytes from the system's source as lower-case hex; ends the process with
// `fatal_prefix` and the reason when the source fails.
std::string RandomHex(size_t n, const char* fatal_prefix);

// Session-token file helpers.
std::string NewSessionToken();
Result<std::string> SessionTokenPath();
Status WriteSessionToken(const std::string& token);
std::string ReadSessionToken();
void RemoveSessionToken(const std::string& token);

class Session {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Session(std::string token) : token_(std::move(token)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string Token();
  bool TokenOK(std::string_view value);
  // A code that opens the page once, within two minutes.
  std::string NewCode();
  // "/api/session": a code for the token. A code used twice shuts out the page that used it
  // first (a fresh token, also in the file).
  Answer Handshake(Call& call);

  // Writes the token to the session-token file / removes it when it still holds this one.
  Status WriteFile();
  void RemoveFile();

  // Tests move time forward to expire codes.
  void SetClockForTest(Clock c) { now_ = std::move(c); }

 private:
  Clock now_ = [] { return std::chrono::steady_clock::now(); };

  Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  std::map<std::string, std::chrono::steady_clock::time_point> codes_ GUARDED_BY(mu_);
  std::set<std::string> spent_ GUARDED_BY(mu_);
  uint64_t token_seq_ GUARDED_BY(mu_) = 0;
  // Serialises writing and removing the session-token file; taken without mu_.
  Mutex file_mu_;
  uint64_t file_seq_ GUARDED_BY(file_mu_) = 0;  // the token_seq_ the file holds
};

}  // namespace corvane::app
