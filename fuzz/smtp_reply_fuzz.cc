// The SMTP client's reply parser over any server output, and DATA's dot-stuffing: the stuffed
// text has only CR LF line ends, no line that is a lone dot before the end, and unstuffs to the
// input with its line ends made CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/smtp_protocol.h"

using namespace corvane::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  SMTPReplyParser parser;
  std::string_view rest = in;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto st = parser.Feed(line);
    if (st == SMTPReplyParser::State::kMore) continue;
    if (st == SMTPReplyParser::State::kDone) {
      const SMTPReply& r = parser.reply();
      if (r.code < 200 || r.code > 599 || r.lines.empty()) std::abort();
      (void)r.String();
    }
    parser = SMTPReplyParser();
  }

  const std::string stuffed = DotStuff(in);
  if (stuffed.size() < 3 || stuffed.substr(stuffed.size() - 3) != ".\r\n") std::abort();
  std::string normalised, unstuffed;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      normalised += "\r\n";
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (in[i] == '\n') {
      normalised += "\r\n";
    } else {
      normalised += in[i];
    }
  }
  if (!normalised.empty() && !normalised.ends_with("\r\n")) normalised += "\r\n";
  size_t pos = 0;
  const size_t body_end = stuffed.size() - 3;
  while (pos < body_end) {
    size_t eol = stuffed.find("\r\n", pos);
    if (eol == std::string::npos || eol + 2 > body_end) std::abort();
    std::string_view l(stuffed.data() + pos, eol - pos);
    if (l == ".") std::abort();  // would end the data early
    if (l.find('\r') != std::string_view::npos || l.find('\n') != std::string_view::npos) std::abort();
    if (!l.empty() && l[0] == '.') l.remove_prefix(1);
    unstuffed.append(l);
    unstuffed += "\r\n";
    pos = eol + 2;
  }
  if (unstuffed != normalised) std::abort();
  return 0;
}
