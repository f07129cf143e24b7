// A small, forgiving reader of Internet messages: the first plain-text part of a message of any
// MIME shape as UTF-8, the raw Subject lines, and loose decoding of RFC 2047 encoded words. It
// never fails: what it cannot read gives an empty text or the input unchanged. Pure, and safe to
// call from any number of threads at once.
//
// GMime parses header-field values (media types and dispositions with their RFC 2231
// parameters). The message layout itself (header block, multipart delimiters, quoted-printable)
// is read here, because a malformed layout must end the search rather than be repaired.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane::app {

// At most this much of a message body is read; the rest is ignored.
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Quoted-printable decoding that would give more than this fails.
inline constexpr size_t kMaxQuotedPrintableBytes = 16 * 1024 * 1024;
// Multipart containers are searched at depths 0 to 4; a container at depth 5 gives nothing.
inline constexpr int kMaxMultipartDepth = 5;

// Initialises GMime once for the process; any thread may call it any number of times.
void EnsureGMime();

// The header fields of a message or a part, in order, with values unfolded and trimmed (not
// RFC 2047-decoded).
class HeaderMap {
 public:
  struct Field {
    std::string name;  // as written
    std::string value;
  };

  void Add(std::string name, std::string value);
  // The first field of that name, ignoring ASCII case; null when there is none.
  const std::string* Find(std::string_view name) const;
  // The first value of that name, or empty.
  std::string Get(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Parameters of a structured header field: names lower-cased, values decoded (RFC 2231
// continuations and charsets, as GMime reads them). The first of a repeated name counts.
class HeaderParams {
 public:
  void Add(std::string name, std::string value);
  std::string Get(std::string_view name) const;  // empty when absent
  const std::vector<std::pair<std::string, std::string>>& All() const { return params_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

struct MediaType {
  std::string type;  // "type/subtype", lower-cased
  HeaderParams params;
};

struct Disposition {
  std::string disposition;  // lower-cased: "attachment", "inline", ...
  HeaderParams params;
};

// A Content-Type value; nullopt when it does not parse as "type/subtype".
std::optional<MediaType> ParseMediaType(std::string_view value);
// A Content-Disposition value; nullopt when it does not parse.
std::optional<Disposition> ParseDisposition(std::string_view value);

// The header block at the start of `data` (up to the first empty line, or the end of the data):
// the fields and the offset of what follows the empty line. Nullopt when a line is neither a
// field ("name: value", the name printable ASCII) nor the continuation of one.
std::optional<std::pair<HeaderMap, size_t>> ParseHeaderBlock(std::string_view data);

// One part of a multipart body: its header fields and its content as it stands (a view into the
// body given to the reader).
struct MimePart {
  HeaderMap headers;
  std::string_view raw;
  size_t delimiter = 0;  // offset in the body of the delimiter line that ends the part
};

// Splits a multipart body at its boundary (RFC 2046), one part at a time. Any error ends the
// walk: no delimiter line at all, a part whose delimiter never comes, or unreadable part headers.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary);
  // The next part; nullopt after the last one.
  Result<std::optional<MimePart>> Next();

 private:
  struct Delimiter {
    size_t start;  // first byte of the delimiter line
    size_t after;  // first byte after its line break
    bool close;    // the closing "--boundary--"
  };
  std::optional<Delimiter> find(size_t from) const;

  std::string_view body_;
  std::string dash_;    // "--" + boundary
  std::string needle_;  // "\n--" + boundary
  size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// A part's content as read: quoted-printable is undone, and the part then has no transfer
// encoding; any other encoding is left to decodeTransfer.
struct PartContent {
  std::string decoded;   // the content when it was decoded
  std::string_view raw;  // else the part's raw bytes
  bool was_decoded = false;
  std::string encoding;  // the transfer encoding still to undo, as written

  std::string_view data() const { return was_decoded ? std::string_view(decoded) : raw; }
};
// Quoted-printable that does not decode strictly is decoded leniently (an invalid escape stays
// as written, as mail readers show it).
Result<PartContent> ReadPartContent(const MimePart& part);

// Where the readable text of a message lies, found by one walk of its MIME structure. Reading
// (ReadableText), sealing and placing the signature footer all take the part from here, so they
// cannot disagree about which part is the text.
struct TextPart {
  bool found = false;
  bool top = true;         // the message body itself, not a part of a multipart
  bool in_message = true;  // the content is a span of the message, not of a decoded container
  bool cut = false;        // the body ran past the 16 MiB that are read
  size_t begin = 0;        // the content as written: [begin, end) of the message
  size_t end = 0;
  size_t after = 0;  // where what follows the content resumes (the next delimiter line in a
                     // multipart, whose line break lies in [end, after)); end for the body
  std::string encoding;  // Content-Transfer-Encoding as written
  std::string charset;   // the "charset" parameter
  std::vector<std::string> containers;  // media types of the multiparts around it, outermost first
  std::string copy;  // the content when it is not a span of the message
  std::string text;  // what ReadableText gives for it

  std::string_view content(std::string_view message) const {
    return in_message ? message.substr(begin, end - begin) : std::string_view(copy);
  }
};
TextPart FindTextPart(std::string_view message);
// The text ReadableText gives for `content` in the place and encodings of `part`.
std::string TextOfContent(const TextPart& part, std::string_view content);
// Whether the reader maps text in this charset byte by byte or as UTF-8 (so that ASCII appended
// to it reads as that ASCII), rather than through a converter of another charset.
bool DirectCharset(std::string_view charset);
// The same walk over a body whose header gave `media_type` ("" when it had no Content-Type that
// parses), `params` and `transfer_encoding`. Offsets are relative to `body`.
TextPart FindTextPartInBody(std::string_view media_type, const HeaderParams& params,
                            std::string_view body, std::string_view transfer_encoding);

// The content of a part for a person to read: the transfer encoding undone (quoted-printable
// leniently), then converted from the declared charset; always valid UTF-8. Unlike
// decodeCharset, Windows-1252 is read as Windows-1252 and ill-formed bytes become U+FFFD.
std::string DisplayText(std::string_view encoding, std::string_view charset,
                        std::string_view data);
// Whether DisplayText gives `data` itself: UTF-8 without a transfer encoding.
bool DisplaysAsIs(std::string_view encoding, std::string_view charset, std::string_view data);
// DisplayText of a found part's content in `source`, taking the part's own text when that holds
// the very same bytes (UTF-8 without a transfer encoding): no second copy of a large text.
std::string DisplayTextOf(TextPart&& part, std::string_view source);

// The first mailbox address of an address-list header value (From, To), trimmed and
// lower-cased; empty when there is none or it does not parse.
std::string FirstMailbox(std::string_view address_list);

// The readable text of a whole message: its first plain-text part, transfer encoding undone,
// converted to UTF-8. Empty when there is none.
std::string ReadableText(std::string_view message);
inline std::string ReadableText(ByteView message) { return ReadableText(AsString(message)); }

struct MessageParts {
  HeaderMap headers;
  std::string body;
};
// The parsed header fields and at most 16 MiB of body; when the header block does not parse, no
// fields and the whole input as the body.
MessageParts splitMessage(std::string_view message);
inline MessageParts splitMessage(ByteView message) { return splitMessage(AsString(message)); }

// The text of the first plain-text part of a multipart body that is not an attachment, searching
// nested multiparts depth-first; empty when there is none, the boundary is empty, depth is 5 or
// more, or the body cannot be read.
std::string firstTextPart(std::string_view body, std::string_view boundary, int depth);

// decodeCharset(charset, decodeTransfer(encoding, data)).
std::string decodePart(std::string_view encoding, std::string_view charset, std::string_view data);

// Undoes base64 or quoted-printable; other encodings, or data that does not decode, come back
// unchanged.
std::string decodeTransfer(std::string_view encoding, std::string_view data);

// Latin-1 and Windows-1252 names map each byte to the code point of its value; for every other
// name data that is already UTF-8 is returned as it is. Other data of a charset that ICU knows
// (koi8-r, gb2312, shift_jis, iso-8859-15, ...) is converted; data labelled UTF-8, US-ASCII or
// nothing that is not UTF-8, and data of an unknown charset, give empty.
std::string decodeCharset(std::string_view charset, std::string_view data);

// The text with RFC 2047 encoded words decoded loosely: adjacent words joined, stray characters
// tolerated, the charset ignored (the decoded bytes are taken as they are), NUL bytes removed.
std::string looseDecode(std::string_view text);

// The raw values of all Subject header fields, in order, unfolded and trimmed, not decoded.
std::vector<std::string> rawSubjects(std::string_view message);
inline std::vector<std::string> rawSubjects(ByteView message) {
  return rawSubjects(AsString(message));
}

}  // namespace corvane::app
