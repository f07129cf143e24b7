// The SMTP server's command grammar: every line of the input as a command, its MAIL/RCPT path,
// an AUTH PLAIN response and the HTTP test; and the replies built from any text stay one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/smtp_protocol.h"

using namespace corvane::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    (void)LooksLikeHTTP(line);
    SMTPCommand c = ParseSMTPCommand(line);
    for (const char* kw : {"FROM", "TO"}) {
      auto p = ParseSMTPPath(c.arg, kw);
      if (!p) continue;
      for (char ch : p->address)
        if (ch == '<' || ch == '>' || ch == ' ' || static_cast<unsigned char>(ch) < 0x20) std::abort();
      for (const auto& [k, v] : p->params)
        if (k.empty()) std::abort();
    }
    auto creds = DecodeAuthPlain(c.arg);
    if (creds) {
      auto again = DecodeAuthPlain(EncodeAuthPlain(creds->user, creds->password));
      if (!again || again->user != creds->user || again->password != creds->password) std::abort();
    }
    // Whatever text an error carries, the reply is exactly one line.
    std::string r = FormatReply(554, "5.0.0", {std::string(line)});
    if (r.find("\r\n") != r.size() - 2 || r.find('\n') != r.size() - 1) std::abort();
  }
  return 0;
}
