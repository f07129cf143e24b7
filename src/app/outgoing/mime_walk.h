// One walk over every leaf of a message's MIME tree, depth first and in order, as spans over the
// raw bytes. The readable text (text_part.h), the parts that a signature covers and the parts
// that are sealed all take their parts from this walk, so they cannot disagree about what a part
// is. A leaf is any part that is not a multipart: text, HTML, an attachment, a forwarded
// message/rfc822 (taken whole, not opened).
//
// Bounded against hostile input: nesting deeper than the limit, more leaves than the limit, or a
// body longer than the limit end the walk there (the walk says so); a malformed layout ends the
// container it is in, as the reader does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/outgoing/mime_header.h"

namespace corvane::app {

struct WalkLimits {
  size_t max_bytes = 16 * 1024 * 1024;  // of the body; beyond it nothing is looked at
  int max_depth = 5;                    // containers at depths 0 to max_depth - 1 are opened
  size_t max_leaves = 4096;
};

// One leaf as the walk meets it. Views point into the message, or into a decoded container
// (a quoted-printable multipart, which the walk decodes) while the visit lasts.
struct MIMELeaf {
  const HeaderMap* headers = nullptr;  // the part's fields; for the body itself, the message's
  std::string_view header;             // the part's header block as written (with its empty line)
  std::string_view content;            // the content as written
  bool in_message = true;              // content (and header) are spans of the message
  size_t header_begin = 0;             // offsets in the message, when in_message
  size_t begin = 0;
  size_t end = 0;
  size_t after = 0;  // where what follows resumes (the next delimiter line); end for the body
  std::string type;  // media type lower-cased: "text/plain" when missing or unparsable
  bool typed = false;  // a Content-Type that parses
  HeaderParams params;
  std::string encoding;     // Content-Transfer-Encoding as written
  std::string disposition;  // lower-cased; empty when none parses
  HeaderParams disposition_params;
  int depth = 0;  // 0: the message body itself; 1: a part of the top multipart; ...
  const std::vector<std::string>* containers = nullptr;  // multipart types around, outermost first
};

enum class WalkStep {
  kNext,            // go on with the next leaf
  kLeaveContainer,  // skip the rest of the container this leaf is in
  kStop,
};

struct WalkEnd {
  bool complete = true;  // every leaf was visited (and the visitor did not stop)
  bool cut = false;      // the body ran past max_bytes
  std::string problem;   // why not complete, for a person
};

using LeafVisitor = std::function<WalkStep(const MIMELeaf&)>;

// Walks `message` (header block, body). A message without a parsable header block is one leaf
// of no type (its whole text).
WalkEnd WalkMIME(std::string_view message, const WalkLimits& limits, const LeafVisitor& visit);
// The same over a body whose header gave `media_type` ("" when it had none that parses),
// `params` and `transfer_encoding`; offsets are relative to `body`, shifted by `base`.
WalkEnd WalkMIMEBody(std::string_view media_type, const HeaderParams& params, std::string_view body,
                     std::string_view transfer_encoding, size_t base, const WalkLimits& limits,
                     const LeafVisitor& visit);

// A leaf kept after the walk: spans of the message (a leaf inside a decoded container keeps its
// own copy).
struct LeafSpan {
  size_t header_begin = 0, begin = 0, end = 0;
  std::string type;
  std::string encoding;
  std::string disposition;
  std::string filename;  // Content-Disposition filename, else Content-Type name; as given
  std::string charset;
  std::string content_id;
  int depth = 0;
  std::vector<std::string> containers;
  bool in_message = true;
  std::string copy;  // header and content when not in_message

  std::string_view Content(std::string_view message) const;
  std::string_view Header(std::string_view message) const;
};

struct LeafList {
  std::vector<LeafSpan> leaves;
  WalkEnd end;
};
// Every leaf of `message`.
LeafList ListLeaves(std::string_view message, const WalkLimits& limits);

// The file name a leaf offers: the disposition's "filename", else the type's "name".
std::string LeafFileName(const MIMELeaf& leaf);

}  // namespace corvane::app
