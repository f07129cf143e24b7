// SMTP wire grammar shared by the server and the client: command lines, MAIL/RCPT paths and
// their parameters, AUTH PLAIN responses, reply lines, and dot-stuffing. Pure functions over
// bytes; no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::net {

// One command line without its line end: the verb upper-cased and the rest after one space.
struct SMTPCommand {
  std::string verb;
  std::string arg;
};
SMTPCommand ParseSMTPCommand(std::string_view line);

// A first line that an HTTP client would send ("POST / HTTP/1.1"): a browser page can make one
// reach a local SMTP port, and the server must not answer the commands in its body.
bool LooksLikeHTTP(std::string_view line);

// The argument of MAIL ("FROM:<a@b> SIZE=10") or RCPT ("TO:<a@b>"): the address between the
// angle brackets (empty for the null sender "<>") and the ESMTP parameters, keys upper-cased.
struct SMTPPath {
  std::string address;
  std::vector<std::pair<std::string, std::string>> params;
};
// `keyword` is "FROM" or "TO". Spaces after the colon are tolerated; the brackets are required
// (a bare address is accepted too, as many clients send one).
Result<SMTPPath> ParseSMTPPath(std::string_view arg, std::string_view keyword);

// An AUTH PLAIN response (base64 of authzid NUL authcid NUL password).
struct PlainCredentials {
  std::string identity;
  std::string user;
  std::string password;
};
Result<PlainCredentials> DecodeAuthPlain(std::string_view base64);
std::string EncodeAuthPlain(std::string_view user, std::string_view password);

// A server reply: the code, the enhanced code when the text starts with one, and the text of
// every line (without code and separator), joined by a space.
struct SMTPReply {
  int code = 0;
  std::string enhanced;
  std::string text;
  std::vector<std::string> lines;  // each line's text, enhanced code included
  // "535 5.7.8 text", as the server wrote it (continuation lines joined by a space).
  std::string String() const;
};

// Gathers the lines of one (possibly multi-line) reply.
class SMTPReplyParser {
 public:
  static constexpr size_t kMaxLines = 200;
  enum class State { kMore, kDone, kError };
  // `line` without its line end.
  State Feed(std::string_view line);
  const SMTPReply& reply() const { return reply_; }
  const std::string& error() const { return error_; }

 private:
  SMTPReply reply_;
  std::string error_;
  bool started_ = false;
};

// The message as DATA sends it: every line ending in CR LF (a bare LF or bare CR becomes
// CR LF), a line starting with "." gets another ".", and the final ".\r\n" appended.
std::string DotStuff(std::string_view message);
// The same for a piece that starts at a line start, appended to `out`, without the final dot
// (and without a line end added at its end).
void AppendDotStuffed(std::string_view piece, std::string& out);

// Whether a LF or a CR of `text` is not part of a CR LF.
bool HasBareLineEnd(std::string_view text);
// The message with its line ends as DATA sends them (a bare LF or bare CR becomes CR LF), and
// nothing else changed; without such a line end, the message itself (no copy).
std::string WithCRLFLineEnds(std::string message);

// Formats one reply ("250-..." lines, then "250 ..."); `lines` must not be empty.
std::string FormatReply(int code, std::string_view enhanced, const std::vector<std::string>& lines);

}  // namespace corvane::net
