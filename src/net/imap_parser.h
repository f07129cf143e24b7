// IMAP4rev1 server responses (RFC 3501): gathering one whole response off the wire within fixed
// limits, and reading it into tokens. Pure code: no sockets, so it can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::net {

struct IMAPLimits {
  // All the literals of one response together (a fetched message is one literal): room for the
  // largest message the outgoing proxy takes (40 MiB) once sealed whole (about 16/9 of it).
  size_t max_literals = 96u << 20;
  // All the text of one response outside its literals (a long search result is such text).
  size_t max_text = 8u << 20;
  // Literals per response; a FETCH answer needs a handful.
  size_t max_literal_count = 64;
};

inline constexpr char kIMAPTooLong[] = "the mail server's answer is longer than this program accepts";
// How every error about an answer's structure begins (all of kind kMalformed).
inline constexpr char kIMAPMalformed[] = "the mail server sent a malformed";

// One response as it came off the wire: its text with every CRLF and every literal taken out,
// each literal's "{N}" left where it stood, and the literals in order.
struct IMAPRawResponse {
  std::string text;
  std::vector<std::string> literals;
  // Where each literal stood: the size of `text` when its "{N}" line ended.
  std::vector<size_t> literal_at;
};

// The response as it goes on the wire again: every line ended with CR LF, the literals in place.
void AppendIMAPWire(const IMAPRawResponse& raw, std::string& out);

// Gathers one response at a time from bytes as they arrive. A literal's announced size is judged
// against the limits before any of it is read, and no piece grows past its limit.
class IMAPResponseAssembler {
 public:
  explicit IMAPResponseAssembler(IMAPLimits limits = {}) : limits_(limits) {}

  // Takes bytes from the front of `in` and returns how many it used. It stops right after the
  // end of a response (then Ready() is true until Take()). A response over the limits, or a
  // malformed literal size, is an error; the assembler is useless afterwards.
  Result<size_t> Feed(std::string_view in);
  bool Ready() const { return ready_; }
  IMAPRawResponse Take();
  // Bytes of the response being gathered (for tests and the memory bound).
  size_t Held() const { return held_; }

 private:
  Status EndOfLine();

  IMAPLimits limits_;
  IMAPRawResponse cur_;
  size_t literal_left_ = 0;
  bool in_literal_ = false;
  bool ready_ = false;
  size_t literal_total_ = 0;
  size_t held_ = 0;
};

// A token of a response.
struct IMAPItem {
  enum class Kind { kAtom, kNumber, kString, kNil, kList };
  Kind kind = Kind::kAtom;
  std::string text;     // atom (as sent), number's digits, quoted string unescaped
  int literal = -1;     // a string sent as literal: its index in the response's literals
  uint64_t number = 0;  // kNumber
  std::vector<IMAPItem> list;

  bool IsAtom(std::string_view upper) const;  // ASCII case-insensitive match
  bool IsString() const { return kind == Kind::kString; }
};

struct IMAPResponse {
  enum class Kind { kTagged, kUntagged, kContinuation };
  Kind kind = Kind::kUntagged;
  std::string tag;  // tagged responses only
  // Status responses (tagged, or untagged OK, NO, BAD, BYE, PREAUTH): the upper-case status,
  // the response code between brackets (raw, without them) and the human-readable text.
  std::string status;
  std::string code;
  std::string text;
  // Untagged data ("* 3 EXISTS", "* SEARCH 1 2", "* 4 FETCH (...)"): the leading number if any,
  // the upper-case name, and the tokens that follow.
  std::optional<uint64_t> number;
  std::string name;
  std::vector<IMAPItem> items;
  std::vector<std::string> literals;

  // A string item's bytes (quoted or literal); empty for NIL.
  std::string_view Str(const IMAPItem& item) const;
  // Moves a literal string's bytes out (the body of a fetched message), leaving it empty.
  std::string TakeStr(IMAPItem& item);
};

// Reads a gathered response. Malformed structure is an error naming what was wrong.
Result<IMAPResponse> ParseIMAPResponse(IMAPRawResponse raw);

// RFC 3501 sequence set of numbers ("1:5,9", ranges either way round; "*" is refused) appended
// to `out`; at most `max` numbers in all, else an error.
Status AppendSequenceSet(std::string_view set, size_t max, std::vector<uint32_t>* out);

// The result of a UID SEARCH: every UID of "* SEARCH" or of an ESEARCH "ALL" in the order the
// server gave; nullopt when the response is neither.
Result<std::optional<std::vector<uint32_t>>> SearchResult(const IMAPResponse& r, size_t max);

struct IMAPAddress {
  std::string name, mailbox, host;
};

struct IMAPEnvelope {
  std::string subject;  // RFC 2047 words decoded where the character set is known
  std::vector<IMAPAddress> from;
};

struct IMAPFetched {
  uint32_t uid = 0;
  bool has_uid = false;
  std::optional<IMAPEnvelope> envelope;
  std::optional<std::string> body;  // BODY[]
  std::optional<uint64_t> size;     // RFC822.SIZE
};

// The items of a "* N FETCH (...)" response: UID, ENVELOPE, RFC822.SIZE and BODY[] (the body moved out of
// the response). Other items are skipped.
Result<IMAPFetched> ReadFetch(IMAPResponse& r);

// Text as an IMAP astring argument: a quoted string when every byte is printable ASCII, else
// nullopt (the caller sends a literal).
std::optional<std::string> IMAPQuoted(std::string_view s);

// A mailbox name in UTF-8 as IMAP's modified UTF-7 (RFC 3501 section 5.1.3).
std::string ModifiedUTF7(std::string_view utf8);

}  // namespace corvane::net
