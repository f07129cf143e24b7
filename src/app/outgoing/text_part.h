// The readable text of a message: where its first plain-text part lies in the raw bytes, and
// that part as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/outgoing/mime_header.h"
#include "base/bytes.h"

namespace corvane::app {

// At most this much of a message body is read; the rest is ignored.
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Multipart containers are searched at depths 0 to 4; a container at depth 5 gives nothing.
inline constexpr int kMaxMultipartDepth = 5;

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
  bool text_in_place = false;  // that text is the content itself, not copied into `text`

  std::string_view content(std::string_view message) const {
    return in_message ? message.substr(begin, end - begin) : std::string_view(copy);
  }
  std::string_view Text(std::string_view message) const {
    return text_in_place ? content(message) : std::string_view(text);
  }
};
// With `in_place`, a message body whose text is its bytes as written is not copied: read it with
// Text(message).
TextPart FindTextPart(std::string_view message, bool in_place = false);
// The text ReadableText gives for `content` in the place and encodings of `part`.
std::string TextOfContent(const TextPart& part, std::string_view content);
// The same walk over a body whose header gave `media_type` ("" when it had no Content-Type that
// parses), `params` and `transfer_encoding`. Offsets are relative to `body`.
TextPart FindTextPartInBody(std::string_view media_type, const HeaderParams& params,
                            std::string_view body, std::string_view transfer_encoding);

// DisplayText of a found part's content in `source`, taking the part's own text when that holds
// the very same bytes (UTF-8 without a transfer encoding): no second copy of a large text.
std::string DisplayTextOf(TextPart&& part, std::string_view source);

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
MessageParts SplitMessage(std::string_view message);
inline MessageParts SplitMessage(ByteView message) { return SplitMessage(AsString(message)); }

// The text of the first plain-text part of a multipart body that is not an attachment, searching
// nested multiparts depth-first; empty when there is none, the boundary is empty, depth is 5 or
// more, or the body cannot be read.
std::string FirstTextPart(std::string_view body, std::string_view boundary, int depth);

}  // namespace corvane::app
