// An IMAP4rev1 client (RFC 3501, with IDLE, ESEARCH and STARTTLS) for one connection, on
// Boost.Asio and OpenSSL. Calls block the calling thread; every wait has a deadline, and Cancel
// (from any thread) ends the wait in progress at once and every later one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/imap_parser.h"

namespace corvane::net {

// The texts of the errors of kinds kClosed, kCancelled and kTimeout, and of too many answers.
inline constexpr char kIMAPEndOfStream[] = "the connection was closed (end of stream)";
inline constexpr char kIMAPCancelled[] = "the mail connection was stopped";
inline constexpr char kIMAPTimedOut[] = "the mail server did not answer in time";
inline constexpr char kIMAPTooManyAnswers[] =
    "the mail server sent more answers to one command than this program accepts";

struct IMAPDialOptions {
  std::string host;
  uint16_t port = 993;
  // STARTTLS after a plain greeting, else TLS from the first byte.
  bool starttls = false;
  // Extra trust roots in a PEM file besides the system's (and SSL_CERT_FILE's).
  std::string ca_file;
  // Longest wait for any one step (connecting, a read, a write) to make progress.
  std::chrono::milliseconds step_timeout{60000};
  // Longest time one command may take in all, however slowly its answer trickles in: this, plus
  // the time its bytes take at `min_rate`, so that a large message on a slow line still arrives
  // while a drip of a few bytes a second does not hold the command.
  std::chrono::milliseconds command_timeout{90000};
  size_t min_rate = 32 * 1024;  // bytes per second
  // Most untagged answers one command (or one IDLE wait) may bring.
  size_t max_untagged = 10000;
  IMAPLimits limits;
  // Most UIDs one search result may hold.
  size_t max_search = 1000000;
};

struct IMAPMessage {
  uint32_t uid = 0;
  IMAPEnvelope envelope;
  std::optional<std::string> body;
};

enum class IdleEnd { kWoken, kTimeout, kCancelled };

class IMAPClient {
 public:
  // Connects, secures the connection (TLS 1.2 at least, the certificate checked for `host`) and
  // reads the greeting.
  static Result<std::unique_ptr<IMAPClient>> Dial(const IMAPDialOptions& options);
  // The same in two steps, so that the client can be handed to whoever may Cancel it before it
  // has connected.
  static std::unique_ptr<IMAPClient> New(const IMAPDialOptions& options);
  Status Connect();
  ~IMAPClient();
  IMAPClient(const IMAPClient&) = delete;
  IMAPClient& operator=(const IMAPClient&) = delete;

  // Called on the calling thread whenever the server reports a message count (EXISTS).
  void OnExists(std::function<void(uint32_t)> handler) { on_exists_ = std::move(handler); }

  // The server's error text (NO or BAD) or a connection error. Quoted strings or literals are
  // chosen as the credentials need.
  Status Login(std::string_view username, std::string_view password);
  Status Capability();
  bool HasCapability(std::string_view upper_name) const;
  // `mailbox` in UTF-8.
  Status Select(std::string_view mailbox);
  // UID SEARCH UNKEYWORD keyword (RETURN (ALL) when the server offers ESEARCH): the UIDs in the
  // server's order.
  Result<std::vector<uint32_t>> SearchUnkeyword(std::string_view keyword);
  // UID FETCH uid (ENVELOPE BODY.PEEK[]); none when the server sent no such message. An answer
  // that cannot be read is an error of kind kMalformed; the connection stays usable.
  Result<std::optional<IMAPMessage>> FetchMessage(uint32_t uid);
  // UID FETCH uid (RFC822.SIZE): the message's size; none when the server sent no such message.
  Result<std::optional<uint64_t>> FetchSize(uint32_t uid);
  // UID STORE uid +FLAGS.SILENT (keywords).
  Status AddKeywords(uint32_t uid, const std::vector<std::string>& keywords);
  // IDLE until the server accepts it.
  Status StartIdle();
  // Reads events during an IDLE until `wake` returns true (it is asked before waiting and after
  // every event), `max` has passed, or Cancel. A server that ends the connection is an error.
  Result<IdleEnd> WaitIdle(std::chrono::milliseconds max, const std::function<bool()>& wake);
  // DONE, and the IDLE command's own answer.
  Status Done();
  Status Logout();

  // Pass-through use, for a caller that speaks IMAP itself: bytes written as they are, and each
  // whole response as it arrives, unparsed (AppendIMAPWire gives its bytes again).
  Status SendRaw(std::string_view bytes);
  // The next whole response; nullopt when `wait` passed first (the read stays pending and
  // nothing is lost). A failed or closed connection is an error.
  Result<std::optional<IMAPRawResponse>> ReadRaw(std::chrono::milliseconds wait);
  // Whether bytes already read wait to be gathered (a next response may need no wait).
  bool HasBuffered() const;
  // The capabilities last announced, upper-case.
  std::vector<std::string> Capabilities() const { return {caps_.begin(), caps_.end()}; }

  // Closes the connection without a word.
  void Close();
  // False once the connection failed, was closed or cancelled.
  bool Usable() const { return !broken_ && !cancelled_.load(); }
  const IMAPLimits& Limits() const { return options_.limits; }

  // Thread-safe: ends the wait in progress and makes every later call fail with kIMAPCancelled.
  void Cancel();

 private:
  struct Conn;
  explicit IMAPClient(const IMAPDialOptions& options);

  // The time one command has: its base time, and more for every byte that arrived.
  struct Budget {
    std::chrono::steady_clock::time_point start;
    std::chrono::milliseconds base;
    size_t rate = 0;
    uint64_t bytes = 0;
    size_t skipped = 0;  // answers that could not be read
    std::chrono::steady_clock::time_point deadline() const;
  };
  Budget budget() const;

  Status dial();
  // One response. With `malformed`, a response that cannot be read is kept there (the first
  // one) and skipped; without, it breaks the connection.
  Result<IMAPResponse> ReadResponse(Budget& budget, std::optional<Error>* malformed = nullptr);
  Status write(std::string_view bytes, const Budget& budget);
  // Sends a command (its pieces: text, then each literal after the server's go-ahead) and reads
  // to its tagged answer, handing every untagged answer to `untagged`.
  Status command(const std::vector<std::string>& pieces,
                 const std::function<Status(IMAPResponse&)>& untagged,
                 std::string* ok_code = nullptr);
  // UID FETCH uid (items), handing `take` each readable FETCH answer about `uid`; `take` says
  // whether it found what it wanted. An unreadable answer is the error only when none was taken.
  Status FetchUID(uint32_t uid, std::string_view items,
                  const std::function<bool(IMAPFetched&)>& take);
  Status UntaggedCommon(const IMAPResponse& r);
  std::string NextTag();
  // Marks the connection unusable; later calls fail with the first such error.
  Error broke(Error e);
  // An argument as a quoted string or, when it needs one, as a literal: the text before it is
  // finished and the literal starts the next piece.
  static void AppendString(std::vector<std::string>& pieces, std::string_view s);
  void SetCapabilities(std::string_view list);

  IMAPDialOptions options_;
  std::unique_ptr<Conn> conn_;
  std::function<void(uint32_t)> on_exists_;
  std::set<std::string> caps_;
  uint64_t tag_seq_ = 0;
  std::string idle_tag_;
  bool broken_ = false;
  std::optional<Error> broken_error_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace corvane::net
