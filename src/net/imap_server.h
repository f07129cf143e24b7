// An IMAP4rev1 server front for loopback use (RFC 3501): gathering each command of a client with
// its literals within fixed limits, reading the parts of a command a relay needs (tag, name,
// FETCH items and sections), and a listener that runs every connection on its own thread with a
// session made for it by the backend. The command reading is pure, so it can be fuzzed on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::net {

struct IMAPCommandLimits {
  // Text of one command outside its literals.
  size_t max_text = 64 * 1024;
  // All the literals of one command together (an APPEND carries the message as one).
  size_t max_literals = 64u << 20;
  size_t max_literal_count = 16;
};

// One command as the client sent it: its text with every CR LF and literal taken out, each
// literal's "{N}" or "{N+}" left where it stood, the literals, and where each stood (the size of
// `text` when its line ended).
struct IMAPRawCommand {
  std::string text;
  std::vector<std::string> literals;
  std::vector<size_t> literal_at;
};

// Gathers one command at a time from bytes as they arrive. A literal's announced size is judged
// before any of it is read: a synchronising one over the limits is refused (the command is
// dropped and the client, which waits for the go-ahead, sends nothing of it), a non-synchronising
// one ends the connection. A line over the limit is skipped to its end and refused.
class IMAPCommandAssembler {
 public:
  enum class Event {
    kNone,      // more bytes are needed
    kCommand,   // a whole command is ready: Take()
    kGoAhead,   // the client waits for "+" before sending the literal announced
    kRefused,   // the command was dropped: answer RefusedTag() with RefusedWhy()
    kFatal,     // the connection cannot go on (RefusedWhy() says why)
  };
  struct Fed {
    size_t used = 0;
    Event event = Event::kNone;
  };

  explicit IMAPCommandAssembler(IMAPCommandLimits limits = {}) : limits_(limits) {}

  // Takes bytes from the front of `in`, stopping right after any event.
  Fed Feed(std::string_view in);
  IMAPRawCommand Take();
  const std::string& RefusedTag() const { return refused_tag_; }
  const std::string& RefusedWhy() const { return refused_why_; }
  // Bytes of the command being gathered.
  size_t Held() const { return held_; }
  // True between commands (nothing of a next one read yet).
  bool Idle() const { return held_ == 0 && !in_literal_ && !skipping_; }

 private:
  Event EndOfLine();
  void reset();

  IMAPCommandLimits limits_;
  IMAPRawCommand cur_;
  size_t literal_left_ = 0;
  size_t literal_total_ = 0;
  size_t held_ = 0;
  bool in_literal_ = false;
  bool skipping_ = false;  // a line over the limit, skipped to its end
  bool fatal_ = false;
  std::string refused_tag_;
  std::string refused_why_;
};

inline constexpr char kIMAPCommandTooLong[] = "command line too long";
inline constexpr char kIMAPLiteralTooBig[] = "literal too big";

// The first line of a command read into its tag, name and the rest.
struct IMAPCommand {
  std::string tag;
  std::string name;  // upper-case; "UID FETCH" is name "FETCH" with `uid`
  bool uid = false;
  std::string args;  // the text after the name (literal markers left in place)
};
// Malformed (no tag, no name, a tag with characters IMAP does not allow) is an error.
Result<IMAPCommand> ParseIMAPCommand(std::string_view text);

// A section of BODY[...] (RFC 3501 section 6.4.5): the part numbers, then "", "HEADER",
// "HEADER.FIELDS", "HEADER.FIELDS.NOT", "TEXT" or "MIME", and the field names of the first two.
struct IMAPSection {
  std::vector<uint32_t> part;
  std::string spec;
  std::vector<std::string> fields;  // upper-case
};
Result<IMAPSection> ParseIMAPSection(std::string_view inside);

// One item of a FETCH: its upper-case name ("FLAGS", "BODY", "BODY.PEEK", "RFC822.SIZE", ...),
// its section when it had brackets, and a partial <origin.count>.
struct IMAPFetchItem {
  std::string name;
  bool has_section = false;
  std::string section_text;  // as written between the brackets
  IMAPSection section;
  std::optional<uint64_t> origin;
  std::optional<uint64_t> count;
};

// The arguments of FETCH: the sequence set, the items (macros ALL, FAST and FULL expanded), and
// whatever follows them (a modifier list such as "(CHANGEDSINCE 5)"), as written.
struct IMAPFetchArgs {
  std::string set;
  std::vector<IMAPFetchItem> items;
  std::string modifiers;
};
Result<IMAPFetchArgs> ParseIMAPFetch(std::string_view args);
// One item as written in a FETCH command or answer ("BODY[HEADER.FIELDS (FROM)]<0.10>").
Result<IMAPFetchItem> ParseIMAPFetchItem(std::string_view atom);

// "1:5,9,*": whether `n` is in the set, with `star` standing for "*".
bool IMAPSetContains(std::string_view set, uint64_t n, uint64_t star);

// --- the listener ---

struct IMAPServerOptions {
  IMAPCommandLimits limits;
  std::chrono::milliseconds write_timeout = std::chrono::seconds(120);
  // Longest wait for the rest of a command once it has begun (a literal trickling in).
  std::chrono::milliseconds command_timeout = std::chrono::seconds(120);
  size_t max_connections = 1000;  // beyond this a new connection gets BYE and is closed
};

// The client side of one connection, for the session that serves it. Not thread-safe, except
// Interrupt.
class IMAPServerConn {
 public:
  enum class Read { kCommand, kNothing, kClosed, kError };

  virtual ~IMAPServerConn() = default;
  // The next whole command within `wait` (kNothing when none came; a command begun is kept for
  // the next call). Go-aheads for literals and refusals are written here.
  virtual Read ReadCommand(IMAPRawCommand& out, std::chrono::milliseconds wait) = 0;
  virtual Status Write(std::string_view bytes) = 0;
  virtual const std::string& peer() const = 0;
};

class IMAPServerSession {
 public:
  virtual ~IMAPServerSession() = default;
  // Runs the connection from the greeting to its end.
  virtual void Serve(IMAPServerConn& conn) = 0;
  // Called from another thread when the server closes: end any long wait soon.
  virtual void Cancel() {}
};

class IMAPServerBackend {
 public:
  virtual ~IMAPServerBackend() = default;
  virtual std::unique_ptr<IMAPServerSession> NewSession(const std::string& peer) = 0;
};

class IMAPServer {
 public:
  static constexpr char kClosed[] = "imap: server closed";

  IMAPServer(std::shared_ptr<IMAPServerBackend> backend, IMAPServerOptions options = {});
  ~IMAPServer();
  IMAPServer(const IMAPServer&) = delete;
  IMAPServer& operator=(const IMAPServer&) = delete;

  // Binds and listens on `ip`:`port` (0: the kernel chooses); the address "ip:port".
  Result<std::string> Listen(const std::string& ip, int port);
  // Accepts until Close (then an error of kind kCancelled, text kClosed) or until accepting fails.
  Status Serve();
  // Stops accepting and ends every connection; waits a moment for their threads.
  void Close();
  // Connections being served now.
  size_t Connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::net
