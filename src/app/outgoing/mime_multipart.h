// Multipart bodies (RFC 2046) read one part at a time, strictly: a malformed layout ends the
// walk rather than being repaired.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/outgoing/mime_header.h"
#include "base/error.h"

namespace corvane::app {

// One part of a multipart body: its header fields and its content as it stands (a view into the
// body given to the reader).
struct MIMEPart {
  HeaderMap headers;
  std::string_view raw;
  size_t delimiter = 0;     // offset in the body of the delimiter line that ends the part
  std::string_view slice;  // the whole part: header block and content
};

// Splits a multipart body at its boundary (RFC 2046), one part at a time. Any error ends the
// walk: no delimiter line at all, a part whose delimiter never comes, or unreadable part headers.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary);
  // The next part; nullopt after the last one.
  Result<std::optional<MIMEPart>> Next();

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
// encoding; any other encoding is left to DecodeTransfer.
struct PartContent {
  std::string decoded;   // the content when it was decoded
  std::string_view raw;  // else the part's raw bytes
  bool was_decoded = false;
  std::string encoding;  // the transfer encoding still to undo, as written

  std::string_view data() const { return was_decoded ? std::string_view(decoded) : raw; }
};
// Quoted-printable that does not decode strictly is decoded leniently (an invalid escape stays
// as written, as mail readers show it).
Result<PartContent> ReadPartContent(const MIMEPart& part);

}  // namespace corvane::app
