// Sends one plain-text mail through an SMTP server without TLS or authentication (a local test
// server such as Postfix on loopback). Every read and write has a time limit.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace corvane::devnode {

struct MailMessage {
  std::string from;     // envelope and header sender, a plain address
  std::string to;       // one recipient, a plain address
  std::string subject;  // ASCII
  std::string body;     // plain text, lines separated by "\n"
};

// `server` is "host:port".
Status SendMail(const std::string& server, const MailMessage& message,
                std::chrono::seconds timeout = std::chrono::seconds(10));

}  // namespace corvane::devnode
