#include "net/smtp_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/encoding.h"

namespace corvane::net {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "x.y.z" with x in 2, 4, 5 and y, z of one to three digits, followed by a space or the end.
size_t EnhancedLength(std::string_view t) {
  if (t.size() < 5 || (t[0] != '2' && t[0] != '4' && t[0] != '5') || t[1] != '.') return 0;
  size_t i = 2;
  for (int part = 0; part < 2; ++part) {
    size_t start = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && i - start < 3) ++i;
    if (i == start) return 0;
    if (part == 0) {
      if (i >= t.size() || t[i] != '.') return 0;
      ++i;
    }
  }
  if (i < t.size() && t[i] != ' ') return 0;
  return i;
}

}  // namespace

SMTPCommand ParseSMTPCommand(std::string_view line) {
  SMTPCommand c;
  size_t sp = line.find(' ');
  c.verb = Upper(line.substr(0, sp));
  if (sp != std::string_view::npos) c.arg = std::string(TrimSpaces(line.substr(sp + 1)));
  return c;
}

bool LooksLikeHTTP(std::string_view line) {
  static constexpr std::string_view kMethods[] = {"GET ",     "POST ",   "PUT ",
                                                   "HEAD ",    "OPTIONS ", "CONNECT ",
                                                   "DELETE ",  "PATCH ",  "TRACE "};
  for (auto m : kMethods)
    if (line.substr(0, m.size()) == m) return true;
  return line.find(" HTTP/1.") != std::string_view::npos;
}

Result<SMTPPath> ParseSMTPPath(std::string_view arg, std::string_view keyword) {
  arg = TrimSpaces(arg);
  if (!StartsWithFold(arg, keyword) || arg.size() <= keyword.size() || arg[keyword.size()] != ':')
    return Error(std::string("syntax: expected ") + std::string(keyword) + ":<address>");
  std::string_view rest = TrimSpaces(arg.substr(keyword.size() + 1));
  SMTPPath p;
  std::string_view params;
  if (!rest.empty() && rest.front() == '<') {
    size_t close = rest.find('>');
    if (close == std::string_view::npos) return Error("syntax: unclosed angle bracket");
    p.address = std::string(rest.substr(1, close - 1));
    params = rest.substr(close + 1);
    if (!params.empty() && params.front() != ' ') return Error("syntax: text after the address");
  } else {
    size_t sp = rest.find(' ');
    p.address = std::string(rest.substr(0, sp));
    if (sp != std::string_view::npos) params = rest.substr(sp);
    if (p.address.empty()) return Error("syntax: the address is missing");
  }
  // A source route ("<@relay:user@host>") names the address after the colon.
  if (!p.address.empty() && p.address.front() == '@') {
    size_t colon = p.address.find(':');
    if (colon == std::string::npos) return Error("syntax: bad source route");
    p.address.erase(0, colon + 1);
  }
  for (char c : p.address)
    if (c == '<' || c == '>' || c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Error("syntax: bad character in the address");
  params = TrimSpaces(params);
  while (!params.empty()) {
    size_t sp = params.find(' ');
    std::string_view kv = params.substr(0, sp);
    params = sp == std::string_view::npos ? std::string_view() : TrimSpaces(params.substr(sp));
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string key = Upper(kv.substr(0, eq));
    if (key.empty()) return Error("syntax: empty parameter name");
    p.params.emplace_back(key, eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1)));
  }
  return p;
}

Result<PlainCredentials> DecodeAuthPlain(std::string_view base64) {
  auto raw = Base64Decode(TrimSpaces(base64));
  if (!raw) return Error("the AUTH PLAIN response is not base64");
  std::string_view s(reinterpret_cast<const char*>(raw->data()), raw->size());
  size_t a = s.find('\0');
  if (a == std::string_view::npos) return Error("the AUTH PLAIN response has no NUL separator");
  size_t b = s.find('\0', a + 1);
  if (b == std::string_view::npos) return Error("the AUTH PLAIN response has one NUL separator, not two");
  PlainCredentials c;
  c.identity = std::string(s.substr(0, a));
  c.user = std::string(s.substr(a + 1, b - a - 1));
  c.password = std::string(s.substr(b + 1));
  if (c.password.find('\0') != std::string::npos)
    return Error("the AUTH PLAIN response has more than two NUL separators");
  if (c.user.empty()) return Error("the AUTH PLAIN response names no user");
  return c;
}

std::string EncodeAuthPlain(std::string_view user, std::string_view password) {
  std::string raw;
  raw.reserve(user.size() + password.size() + 2);
  raw.push_back('\0');
  raw.append(user);
  raw.push_back('\0');
  raw.append(password);
  return Base64Encode(AsBytes(raw));
}

std::string SMTPReply::String() const {
  std::string out = std::to_string(code);
  for (const auto& l : lines) {
    out.push_back(' ');
    out.append(l);
  }
  return out;
}

SMTPReplyParser::State SMTPReplyParser::Feed(std::string_view line) {
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2])) || line[0] < '2' || line[0] > '5' ||
      (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    error_ = "the server sent a malformed reply line";
    return State::kError;
  }
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (started_ && code != reply_.code) {
    error_ = "the server changed the reply code within one reply";
    return State::kError;
  }
  if (reply_.lines.size() >= kMaxLines) {
    error_ = "the server sent a reply of too many lines";
    return State::kError;
  }
  started_ = true;
  reply_.code = code;
  std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
  reply_.lines.emplace_back(text);
  if (reply_.lines.size() == 1) {
    size_t n = EnhancedLength(text);
    if (n > 0 && text[0] == line[0]) {
      reply_.enhanced = std::string(text.substr(0, n));
      text = TrimSpaces(text.substr(n));
    }
  } else if (!reply_.enhanced.empty() && text.substr(0, reply_.enhanced.size()) == reply_.enhanced) {
    text = TrimSpaces(text.substr(reply_.enhanced.size()));
  }
  if (!reply_.text.empty()) reply_.text.push_back(' ');
  reply_.text.append(text);
  return line.size() > 3 && line[3] == '-' ? State::kMore : State::kDone;
}

void AppendDotStuffed(std::string_view m, std::string& out) {
  out.reserve(out.size() + m.size() + m.size() / 64 + 8);
  // Only line ends and the lines' first bytes can change; the text between goes out in runs as
  // long as possible. The next CR and LF are each found once, so the scan stays linear.
  const size_t n = m.size();
  size_t run = 0;        // m[run, ...) goes out as it stands
  size_t line = 0;       // where the current line begins
  size_t cr = 0, lf = 0;  // the next CR and LF at or after `line` (n: none), once looked up
  bool cr_known = false, lf_known = false;
  auto next = [&](size_t& at, bool& known, char c) {
    if (!known || at < line) {
      const void* hit = std::memchr(m.data() + line, c, n - line);
      at = hit ? static_cast<size_t>(static_cast<const char*>(hit) - m.data()) : n;
      known = true;
    }
    return at;
  };
  while (line < n) {
    if (m[line] == '.') {  // a line that begins with a dot gets a second one
      out.append(m.data() + run, line - run);
      out.push_back('.');
      run = line;
    }
    const size_t end = std::min(next(cr, cr_known, '\r'), next(lf, lf_known, '\n'));
    if (end == n) break;
    if (m[end] == '\r' && end + 1 < n && m[end + 1] == '\n') {
      line = end + 2;  // CR LF stays as it is
      continue;
    }
    // A CR or an LF on its own becomes CR LF.
    out.append(m.data() + run, end - run);
    out.append("\r\n");
    run = line = end + 1;
  }
  out.append(m.data() + run, n - run);
}

bool HasBareLineEnd(std::string_view m) {
  // Every LF after a CR, and no CR but those: looked up with memchr and counted, not byte by byte.
  const char* const begin = m.data();
  const char* const end = begin + m.size();
  size_t pairs = 0;
  for (const char* p = begin;
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr;
       ++p) {
    if (p == begin || p[-1] != '\r') return true;
    ++pairs;
  }
  return static_cast<size_t>(std::count(begin, end, '\r')) != pairs;
}

std::string WithCRLFLineEnds(std::string m) {
  if (!HasBareLineEnd(m)) return m;
  std::string out;
  out.reserve(m.size() + m.size() / 32 + 2);
  for (size_t i = 0; i < m.size(); ++i) {
    const char c = m[i];
    if (c != '\r' && c != '\n') {
      out.push_back(c);
      continue;
    }
    if (c == '\r' && i + 1 < m.size() && m[i + 1] == '\n') ++i;
    out.append("\r\n");
  }
  return out;
}

std::string DotStuff(std::string_view m) {
  std::string out;
  AppendDotStuffed(m, out);
  if (!out.empty() && !(out.size() >= 2 && out[out.size() - 2] == '\r' && out.back() == '\n'))
    out.append("\r\n");
  out.append(".\r\n");
  return out;
}

std::string FormatReply(int code, std::string_view enhanced, const std::vector<std::string>& lines) {
  std::string out;
  const std::string c = std::to_string(code);
  for (size_t i = 0; i < lines.size(); ++i) {
    out += c;
    out += i + 1 < lines.size() ? '-' : ' ';
    if (!enhanced.empty()) {
      out += enhanced;
      out += ' ';
    }
    // A reply line is text: no line end of its own, and no control byte a client echoed
    // (an EHLO name) or an upstream sent. UTF-8 stays.
    for (char ch : lines[i]) {
      const auto u = static_cast<unsigned char>(ch);
      out += (u < 0x20 && ch != '\t') || u == 0x7f ? ' ' : ch;
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace corvane::net
