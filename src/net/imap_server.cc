/*
 * Serves IMAP over TCP: it gathers command bytes into whole commands, parses command and FETCH
 * text, and runs a backend session for each admitted connection. FdConn::ReadCommand passes
 * received bytes to its IMAPCommandAssembler and acts on the event it returns, by handing out a
 * command, inviting a literal, answering a refusal or giving up. The parsing functions keep no
 * state and work on text alone. Connections share one State, whose mutex guards the list of live
 * ones: ServeConnection adds and removes its entry, and Close walks the list to interrupt them,
 * then waits a limited time for their threads.
 */
#include "net/imap_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/listener.h"

namespace corvane::net {
namespace {

using Clock = std::chrono::steady_clock;

// The most memory reserved on the strength of an announced size. A literal announced as 50 MiB
// gets 1 MiB at first and grows only as its bytes arrive.
constexpr size_t kLiteralReserve = 1u << 20;
constexpr size_t kMaxTag = 64;

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 text pass through
// unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string UpperCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

// The tag of a command line, when it is one IMAP allows (else empty).
std::string TagOf(std::string_view line) {
  size_t sp = line.find(' ');
  std::string_view tag = line.substr(0, sp);
  if (tag.empty() || tag.size() > kMaxTag) return {};
  // "*" and "+" begin untagged and continuation responses, so a tag holding them could make an
  // answer ambiguous. A refused tag comes back empty, which callers read as "no tag".
  for (char c : tag) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '(' || c == ')' || c == '{' || c == '%' || c == '*' ||
        c == '"' || c == '\\' || c == '+' || c == ']')
      return {};
  }
  return std::string(tag);
}

Result<uint64_t> Number(std::string_view s, uint64_t max) {
  // Nineteen digits always fit in 64 bits, so stoull can't throw here; the caller's `max` is
  // applied afterwards.
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), IsASCIIDigit))
    return Error("not a number");
  uint64_t v = std::stoull(std::string(s));
  if (v > max) return Error("number too large");
  return v;
}

}  // namespace

// --- gathering commands ---

void IMAPCommandAssembler::reset() {
  // Leaves skipping_, fatal_ and the refused tag and reason alone: Feed and EndOfLine call this in
  // the middle of a refusal, and the answer still needs them.
  cur_ = {};
  literal_left_ = 0;
  literal_total_ = 0;
  held_ = 0;
  in_literal_ = false;
}

// Uses bytes from the front of `in` until something needs the caller's attention, and reports in
// `used` how far it got; the caller must feed the rest again. kNone means that all of `in` was
// taken. After kFatal nothing more is used.
IMAPCommandAssembler::Fed IMAPCommandAssembler::Feed(std::string_view in) {
  Fed out;
  if (fatal_) {
    out.event = Event::kFatal;
    return out;
  }
  while (out.used < in.size()) {
    std::string_view rest = in.substr(out.used);
    if (in_literal_) {
      size_t n = std::min(literal_left_, rest.size());
      cur_.literals.back().append(rest.data(), n);
      literal_left_ -= n;
      held_ += n;
      out.used += n;
      if (literal_left_ == 0) in_literal_ = false;
      continue;
    }
    size_t nl = rest.find('\n');
    size_t n = nl == std::string_view::npos ? rest.size() : nl;
    // Judged before the append, so the text never grows past the limit. cur_.text spans all the
    // lines of a command, so text before and after its literals counts together.
    if (!skipping_ && cur_.text.size() + n > limits_.max_text) {
      // The tag may lie in the text already held, in the new bytes or across both. One byte more
      // than the longest tag is taken from each, so that a tag of exactly 64 bytes is still seen
      // with its space.
      std::string start = cur_.text.substr(0, kMaxTag + 1);
      start.append(rest.substr(0, std::min<size_t>(n, kMaxTag + 1)));
      refused_tag_ = TagOf(start);
      refused_why_ = kIMAPCommandTooLong;
      reset();
      skipping_ = true;
    }
    // The refusal is reported only once the line's end has been swallowed, so the next Feed starts
    // on a fresh line however many pieces the long one came in.
    if (skipping_) {
      out.used += n;
      if (nl == std::string_view::npos) continue;
      ++out.used;
      skipping_ = false;
      out.event = Event::kRefused;
      return out;
    }
    cur_.text.append(rest.data(), n);
    held_ += n;
    out.used += n;
    if (nl != std::string_view::npos) {
      ++out.used;
      out.event = EndOfLine();
      if (out.event != Event::kNone) return out;
    }
  }
  return out;
}

IMAPCommandAssembler::Event IMAPCommandAssembler::EndOfLine() {
  // Only a line ending in "{N}" or "{N+}" announces a literal; other text completes the command.
  // For "A1 LOGIN {5+}" the brace is at 9 of 13 bytes, so `digits` is the 13 - 9 - 2 = 2 bytes
  // "5+". The "+" means that the client sends the bytes without waiting for a go-ahead.
  std::string& t = cur_.text;
  if (!t.empty() && t.back() == '\r') {
    t.pop_back();
    --held_;
  }
  if (t.empty() || t.back() != '}') return Event::kCommand;
  // Nothing after the last literal: its own "{N}" ends the text, but the command is complete.
  if (!cur_.literal_at.empty() && cur_.literal_at.back() == t.size()) return Event::kCommand;
  size_t open = t.rfind('{');
  if (open == std::string::npos) return Event::kCommand;
  std::string_view digits(t.data() + open + 1, t.size() - open - 2);
  bool sync = true;
  if (!digits.empty() && digits.back() == '+') {
    digits.remove_suffix(1);
    sync = false;
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsASCIIDigit))
    return Event::kCommand;  // braces in ordinary text
  // More than nineteen digits become the largest value, which stoull might otherwise throw on, so
  // the limit check below sees a huge size.
  uint64_t size = digits.size() > 19 ? UINT64_MAX : std::stoull(std::string(digits));
  // literal_total_ never exceeds max_literals, so the subtraction can't wrap, whereas adding
  // `size` to the total could.
  if (size > limits_.max_literals - literal_total_ ||
      cur_.literals.size() >= limits_.max_literal_count) {
    refused_tag_ = TagOf(t);
    refused_why_ = kIMAPLiteralTooBig;
    if (!sync) {
      // The client sends the bytes without waiting: there is no way to skip them safely.
      fatal_ = true;
      reset();
      return Event::kFatal;
    }
    // The client is still waiting for a go-ahead it won't get, so the literal isn't sent and the
    // connection can carry on with the next command.
    reset();
    return Event::kRefused;
  }
  literal_total_ += size;
  cur_.literal_at.push_back(t.size());
  cur_.literals.emplace_back();
  cur_.literals.back().reserve(std::min<size_t>(size, kLiteralReserve));
  literal_left_ = size;
  // An empty literal has no bytes to wait for, so gathering goes straight on with the rest of the
  // line. A synchronising one still needs its go-ahead, even at size 0.
  in_literal_ = size > 0;
  return sync ? Event::kGoAhead : Event::kNone;
}

IMAPRawCommand IMAPCommandAssembler::Take() {
  IMAPRawCommand out = std::move(cur_);
  reset();
  return out;
}

// --- reading commands ---

Result<IMAPCommand> ParseIMAPCommand(std::string_view text) {
  IMAPCommand c;
  c.tag = TagOf(text);
  if (c.tag.empty()) return Error("a command without a valid tag");
  std::string_view rest = text.substr(c.tag.size());
  if (rest.empty() || rest.front() != ' ') return Error("a command without a name");
  rest.remove_prefix(1);
  // Takes the text up to the next space and drops that space. With "a1 UID FETCH 1:* FLAGS" the
  // calls give "UID" and "FETCH", leaving "1:* FLAGS" as the arguments; a doubled space gives an
  // empty word, which is an error.
  auto word = [&rest]() {
    size_t sp = rest.find(' ');
    std::string_view w = rest.substr(0, sp);
    rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
    return w;
  };
  std::string_view name = word();
  if (name.empty()) return Error("a command without a name");
  c.name = UpperCopy(name);
  if (c.name == "UID") {
    name = word();
    if (name.empty()) return Error("UID without a command");
    c.uid = true;
    c.name = UpperCopy(name);
  }
  for (char ch : c.name) {
    if (!(ch >= 'A' && ch <= 'Z') && !IsASCIIDigit(ch) && ch != '-' && ch != '_' && ch != '.')
      return Error("a command name IMAP does not know");
  }
  c.args = std::string(rest);
  return c;
}

Result<IMAPSection> ParseIMAPSection(std::string_view s) {
  IMAPSection sec;
  // Part numbers come first, each followed by a dot unless it ends the section: "1.2.MIME" gives
  // parts 1 and 2 and the spec "MIME", "1.2" gives parts alone, and "1." is an error.
  while (!s.empty() && IsASCIIDigit(s.front())) {
    size_t end = 0;
    while (end < s.size() && IsASCIIDigit(s[end])) ++end;
    auto n = Number(s.substr(0, end), UINT32_MAX);
    if (!n || *n == 0) return Error("a bad part number");
    sec.part.push_back(static_cast<uint32_t>(*n));
    s.remove_prefix(end);
    if (s.empty()) return sec;
    if (s.front() != '.') return Error("a bad section");
    s.remove_prefix(1);
    if (s.empty()) return Error("a bad section");
  }
  size_t sp = s.find(' ');
  sec.spec = UpperCopy(s.substr(0, sp));
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : s.substr(sp + 1);
  if (sec.spec.empty()) return sec;
  if (sec.spec == "HEADER" || sec.spec == "TEXT") {
    if (!rest.empty()) return Error("a bad section");
    return sec;
  }
  if (sec.spec == "MIME") {
    if (sec.part.empty() || !rest.empty()) return Error("MIME needs a part number");
    return sec;
  }
  if (sec.spec != "HEADER.FIELDS" && sec.spec != "HEADER.FIELDS.NOT")
    return Error("a section IMAP does not know");
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
    return Error("header fields must be a list");
  rest = rest.substr(1, rest.size() - 2);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    std::string field;
    // Inside quotes a backslash makes the next byte literal, so an escaped quote doesn't end the
    // name. Both forms then go through the same check, which refuses spaces, control bytes,
    // non-ASCII bytes and colons.
    if (rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        field.push_back(rest[i]);
      }
      if (i >= rest.size()) return Error("a quoted field name is not closed");
      rest.remove_prefix(i + 1);
    } else {
      size_t e = rest.find(' ');
      field = std::string(rest.substr(0, e));
      rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    }
    if (field.empty()) return Error("an empty header field name");
    for (char c : field) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f || c == ':') return Error("a bad header field name");
    }
    sec.fields.push_back(UpperCopy(field));
  }
  if (sec.fields.empty()) return Error("header fields must not be empty");
  return sec;
}

Result<IMAPFetchItem> ParseIMAPFetchItem(std::string_view atom) {
  IMAPFetchItem item;
  // "BODY[TEXT]<0.100>" becomes name BODY, section TEXT, origin 0 and count 100. Without a bracket
  // the whole atom is the name.
  size_t open = atom.find('[');
  item.name = UpperCopy(atom.substr(0, open));
  if (item.name.empty()) return Error("a FETCH item without a name");
  for (char c : item.name) {
    if (!(c >= 'A' && c <= 'Z') && !IsASCIIDigit(c) && c != '.' && c != '-' && c != '_')
      return Error("a FETCH item IMAP does not know");
  }
  if (open == std::string_view::npos) return item;
  size_t close = atom.find(']', open);
  if (close == std::string_view::npos) return Error("a section is not closed");
  item.has_section = true;
  item.section_text = std::string(atom.substr(open + 1, close - open - 1));
  auto sec = ParseIMAPSection(item.section_text);
  if (!sec) return sec.error();
  item.section = std::move(*sec);
  std::string_view rest = atom.substr(close + 1);
  if (rest.empty()) return item;
  // The first and last bytes must differ, so passing this check means at least two bytes and the
  // subtraction below can't wrap.
  if (rest.front() != '<' || rest.back() != '>') return Error("a bad partial");
  rest = rest.substr(1, rest.size() - 2);
  size_t dot = rest.find('.');
  auto origin = Number(rest.substr(0, dot), UINT32_MAX);
  if (!origin) return Error("a bad partial");
  item.origin = *origin;
  // The count is optional but may not be zero; the origin may be.
  if (dot != std::string_view::npos) {
    auto count = Number(rest.substr(dot + 1), UINT32_MAX);
    if (!count || *count == 0) return Error("a bad partial");
    item.count = *count;
  }
  return item;
}

Result<IMAPFetchArgs> ParseIMAPFetch(std::string_view args) {
  IMAPFetchArgs out;
  // "1:5 (UID BODY[HEADER.FIELDS (From To)]) (X 5)" splits into the set "1:5", the two items UID
  // and BODY[...], and the modifiers "(X 5)".
  size_t sp = args.find(' ');
  if (sp == std::string_view::npos || sp == 0) return Error("FETCH needs a set and items");
  out.set = std::string(args.substr(0, sp));
  for (char c : out.set) {
    if (!IsASCIIDigit(c) && c != ':' && c != ',' && c != '*' && c != '$')
      return Error("a bad sequence set");
  }
  std::string_view rest = args.substr(sp + 1);
  const bool list = !rest.empty() && rest.front() == '(';
  if (list) rest.remove_prefix(1);
  // Items are separated by spaces outside brackets (a field list holds spaces and parentheses).
  std::vector<std::string_view> atoms;
  size_t i = 0, start = 0;
  int brackets = 0;
  bool closed = false;
  // Runs one step past the end, with a made-up space there, so that the last atom is cut like the
  // others. A single item without parentheses ends at the first space; a list ends at its own ")",
  // since those inside brackets are skipped.
  for (; i <= rest.size(); ++i) {
    char c = i < rest.size() ? rest[i] : ' ';
    if (c == '[') ++brackets;
    if (c == ']' && brackets > 0) --brackets;
    if (brackets > 0) continue;
    const bool end_list = list && c == ')';
    if (c == ' ' || end_list || i == rest.size()) {
      if (i > start) atoms.push_back(rest.substr(start, i - start));
      start = i + 1;
      if (end_list) {
        closed = true;
        ++i;
        break;
      }
      if (!list) {
        ++i;
        break;
      }
    }
  }
  if (brackets > 0) return Error("a section is not closed");
  if (list && !closed) return Error("the item list is not closed");
  // `i` can be one past the end by now, where substr would throw, hence the test.
  std::string_view after = i < rest.size() ? rest.substr(i) : std::string_view();
  while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
  out.modifiers = std::string(after);
  if (atoms.empty()) return Error("FETCH needs items");
  auto add = [&out](std::string_view a) -> Status {
    auto item = ParseIMAPFetchItem(a);
    if (!item) return item.error();
    out.items.push_back(std::move(*item));
    return Ok();
  };
  for (std::string_view a : atoms) {
    std::string u = UpperCopy(a);
    // The three macros count only when they stand alone, not in a list. FAST gives the three items
    // below, ALL adds ENVELOPE, and FULL adds BODY as well.
    if (!list && (u == "ALL" || u == "FAST" || u == "FULL")) {
      for (const char* m : {"FLAGS", "INTERNALDATE", "RFC822.SIZE"}) (void)add(m);
      if (u != "FAST") (void)add("ENVELOPE");
      if (u == "FULL") (void)add("BODY");
      continue;
    }
    if (auto st = add(a); !st) return st.error();
  }
  return out;
}

bool IMAPSetContains(std::string_view set, uint64_t n, uint64_t star) {
  // `star` stands in for "*". Since ranges may run either way, "5:*" with star 3 covers 3 to 5 and
  // so contains the last message. A piece that doesn't parse is skipped, not reported, and matches
  // nothing.
  auto value = [star](std::string_view s) -> std::optional<uint64_t> {
    if (s == "*") return star;
    auto v = Number(s, UINT32_MAX);
    if (!v) return std::nullopt;
    return *v;
  };
  while (!set.empty()) {
    size_t comma = set.find(',');
    std::string_view r = set.substr(0, comma);
    set.remove_prefix(comma == std::string_view::npos ? set.size() : comma + 1);
    size_t colon = r.find(':');
    auto a = value(r.substr(0, colon));
    if (!a) continue;
    auto b = colon == std::string_view::npos ? a : value(r.substr(colon + 1));
    if (!b) continue;
    if (n >= std::min(*a, *b) && n <= std::max(*a, *b)) return true;
  }
  return false;
}

// --- the listener ---

namespace {

// Owns one accepted socket and closes it when destroyed. Its own thread reads and writes;
// Interrupt is the call meant for another thread.
class FdConn final : public IMAPServerConn {
 public:
  FdConn(int fd, const IMAPServerOptions& o) : fd_(fd), options_(o), asm_(o.limits) {
    // Answers often end in a short tagged line written apart: no waiting for the last ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char ip[INET_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    peer_ = std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
  }
  ~FdConn() override { ::close(fd_); }

  const std::string& peer() const override { return peer_; }

  void Interrupt() {
    MutexLock lock(mu_);
    // Set before the shutdown, so that a thread woken from poll finds it. The descriptor is left
    // open for the destructor, because a closed number could be reused while the connection's
    // thread still holds it.
    interrupted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  Read ReadCommand(IMAPRawCommand& out, std::chrono::milliseconds wait) override {
    auto deadline = Clock::now() + wait;
    for (;;) {
      // Buffered bytes are used up before the socket is read: a client may send several commands
      // at once, and those after the returned one wait in buf_ from off_ on for the next call.
      if (off_ < buf_.size()) {
        auto fed = asm_.Feed(std::string_view(buf_).substr(off_));
        off_ += fed.used;
        switch (fed.event) {
          case IMAPCommandAssembler::Event::kCommand:
            out = asm_.Take();
            return Read::kCommand;
          case IMAPCommandAssembler::Event::kGoAhead:
            if (!Write("+ Ready for literal data\r\n")) return Read::kError;
            // The literal is part of a command begun: give it the command's time.
            deadline = std::max(deadline, Clock::now() + options_.command_timeout);
            continue;
          case IMAPCommandAssembler::Event::kRefused: {
            // With no usable tag the answer goes out untagged, with "*". A literal that is too big
            // gets NO [TOOBIG], other refusals BAD, and reading continues on the same connection.
            const std::string& tag = asm_.RefusedTag();
            std::string answer = (tag.empty() ? "*" : tag) +
                                 (asm_.RefusedWhy() == kIMAPLiteralTooBig
                                      ? " NO [TOOBIG] " : " BAD ") +
                                 asm_.RefusedWhy() + "\r\n";
            if (!Write(answer)) return Read::kError;
            continue;
          }
          case IMAPCommandAssembler::Event::kFatal:
            (void)Write("* BYE " + asm_.RefusedWhy() + "\r\n");
            return Read::kError;
          case IMAPCommandAssembler::Event::kNone:
            continue;
        }
      }
      // A command that has begun may use command_timeout from its first bytes, even when `wait` is
      // shorter. When time runs out, a half-gathered command is an error, while an idle connection
      // just returns kNothing.
      if (!asm_.Idle()) deadline = std::max(deadline, begun_ + options_.command_timeout);
      auto now = Clock::now();
      if (now >= deadline) {
        if (!asm_.Idle()) return Read::kError;  // a command that never ends
        return Read::kNothing;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{fd_, POLLIN, 0};
      // The cast rounds down, so the extra millisecond avoids calling poll with 0 over and over in
      // the last fraction; the cap keeps a long wait within an int.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms + 1, 1 << 30)));
      if (interrupted_) return Read::kClosed;
      if (r < 0) {
        if (errno == EINTR) continue;
        return Read::kError;
      }
      if (r == 0) continue;
      // Stamped only while no command is in progress, so a client sending a byte at a time doesn't
      // restart the clock.
      if (asm_.Idle()) begun_ = Clock::now();
      buf_.resize(64 * 1024);
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n == 0) {
        buf_.clear();
        off_ = 0;
        return Read::kClosed;
      }
      if (n < 0) {
        // buf_ was just grown to 64 KiB for recv; unless it is emptied, the next round would feed
        // that filler to the assembler.
        buf_.clear();
        off_ = 0;
        if (errno == EINTR || errno == EAGAIN) continue;
        return interrupted_ ? Read::kClosed : Read::kError;
      }
      buf_.resize(static_cast<size_t>(n));
      off_ = 0;
    }
  }

  // The deadline covers the whole of `bytes`, not each send, and is looked at only when the socket
  // takes nothing. MSG_DONTWAIT keeps a client that has stopped reading from blocking the thread
  // past it, and MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE.
  Status Write(std::string_view bytes) override {
    auto deadline = Clock::now() + options_.write_timeout;
    while (!bytes.empty()) {
      if (interrupted_) return Error("the connection was closed");
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return Error(std::string("write: ") + std::strerror(errno));
      auto now = Clock::now();
      if (now >= deadline) return Error("the mail program did not read in time");
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(ms + 1));
    }
    return Ok();
  }

 private:
  int fd_;
  // Refers to the options inside State, so State has to outlive the connection.
  const IMAPServerOptions& options_;
  IMAPCommandAssembler asm_;
  std::string peer_;
  std::string buf_;
  size_t off_ = 0;
  Clock::time_point begun_ = Clock::now();
  Mutex mu_;
  // Atomic because ReadCommand and Write read it without taking mu_.
  std::atomic<bool> interrupted_{false};
};

}  // namespace

// Shared through a shared_ptr by the server object and the code that serves connections.
// Descriptors hold -1 until opened, and the destructor closes those that were.
struct IMAPServer::State {
  std::shared_ptr<IMAPServerBackend> backend;
  IMAPServerOptions options;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> closed{false};
  bool serving GUARDED_BY(mu) = false;

  mutable Mutex mu;
  std::condition_variable cv;
  struct Live {
    FdConn* conn;
    IMAPServerSession* session;
  };
  // The pointers are to locals of ServeConnection, valid only while the entry is in the list, so
  // use them with `mu` held.
  std::vector<Live> live GUARDED_BY(mu);
  size_t active GUARDED_BY(mu) = 0;  // connection threads running

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

namespace {

void ServeConnection(const std::shared_ptr<IMAPServer::State>& st, int fd) {
  // Takes over the descriptor at once, so every early return below closes it.
  FdConn conn(fd, st->options);
  std::unique_ptr<IMAPServerSession> session = st->backend->NewSession(conn.peer());
  if (!session) return;
  bool over_limit = false;
  {
    // The count and the insertion happen under one lock, so two threads can't both take the last
    // place. With max_connections 2, a connection that finds one live is admitted and one that
    // finds two is turned away.
    MutexLock lock(st->mu);
    if (st->closed) return;
    over_limit = st->live.size() >= st->options.max_connections;
    if (!over_limit) st->live.push_back({&conn, session.get()});
  }
  // Written after the lock is released: a client that doesn't read could hold this up for the
  // whole write_timeout.
  if (over_limit) {
    (void)conn.Write("* BYE too many connections, try again later\r\n");
    return;
  }
  session->Serve(conn);
  // The entry goes before `session` and `conn` are destroyed, which happens after the lock is
  // released because locals die in reverse order. Close therefore never meets a dangling pointer.
  MutexLock lock(st->mu);
  for (auto it = st->live.begin(); it != st->live.end(); ++it)
    if (it->conn == &conn) {
      st->live.erase(it);
      break;
    }
}

}  // namespace

IMAPServer::IMAPServer(std::shared_ptr<IMAPServerBackend> backend, IMAPServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->backend = std::move(backend);
  state_->options = std::move(options);
}

IMAPServer::~IMAPServer() { Close(); }

size_t IMAPServer::Connections() const {
  MutexLock lock(state_->mu);
  return state_->live.size();
}

Result<std::string> IMAPServer::Listen(const std::string& ip, int port) {
  RaiseDescriptorLimit();
  State& st = *state_;
  // One listening socket per server: once listen_fd is set, a second call is refused.
  if (st.listen_fd >= 0) return Error("imap: already listening");
  return ListenTCP(ip, port, st.listen_fd, st.wake);
}

Status IMAPServer::Serve() {
  return ServeAccepted<State>(
      "imap", state_, [](const std::string& text) { LogPlain("imap/server " + text); },
      ServeConnection, kClosed);
}

// Also run by the destructor. When WakeToClose returns false there is nothing further to do here.
void IMAPServer::Close() {
  std::shared_ptr<State> st = state_;
  if (!WakeToClose(*st)) return;
  MutexLock lock(st->mu);
  ReleaseListener(*st, lock);
  // Shutting the socket down wakes a thread waiting on the client; Cancel tells the session itself
  // to stop. Holding the lock keeps each entry's pointers valid meanwhile.
  for (auto& l : st->live) {
    l.conn->Interrupt();
    l.session->Cancel();
  }
  // The wait gives up the mutex, which ServeConnection needs to remove its entry. It ends after
  // five seconds even if threads are still running, so a stuck session can't block the close for
  // good.
  st->cv.wait_for(lock.native(), std::chrono::seconds(5),
                  [&]() REQUIRES(st->mu) { return st->active == 0; });
}

}  // namespace corvane::net
