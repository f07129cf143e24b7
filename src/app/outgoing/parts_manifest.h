// The parts manifest: what a signature covers of a message beyond its readable text. It is a
// short block of ASCII lines written into the signed text, just above the signature footer, so
// that the one body hash of the attestation covers it: a reader that knows only the text
// signature verifies it as text, and this agent also holds every other leaf of the message
// against it (changed, added, removed, renamed or reordered parts are found).
//
// Layout, version 1 (golden bytes in parts_manifest_test.cc). Lines end as the text part's do;
// the block follows the text after one empty line and is the last thing before the footer:
//
//   Signed parts of this message (corvane-parts:v1):
//   1. invoice.pdf | application/pdf | 12345 bytes | sha256:<64 lower-case hex>
//   2. (no name) | text/html | 2345 bytes | sha256:<64 lower-case hex>
//
// or, for a text that mentions the marker but has no other part, the one line
//
//   Signed parts of this message (corvane-parts:v1): none
//
// One entry per leaf of the message (mime_walk.h) other than the text part that carries the
// block, in the order of the walk, numbered from 1. The name is the leaf's file name as given
// (the disposition's filename, else the type's name), every byte outside printable ASCII and
// every "%", "|" and "=" written as %XX (so that no reader of quoted-printable text changes it),
// or "(no name)"; the type is the leaf's media type lower-cased, escaped alike. Size and hash are of the leaf's canonical content: its transfer encoding undone;
// for a leaf not in base64 also every CR LF and lone CR made LF, trailing spaces and tabs of each
// line removed and the trailing line breaks removed, since servers may rewrite line ends and
// padding of text. Only the last block of a text counts, and only when it is well formed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/outgoing/mime_walk.h"

namespace corvane::app {

inline constexpr std::string_view kPartsMarker = "corvane-parts:v1";
inline constexpr std::string_view kPartsHeading = "Signed parts of this message (corvane-parts:v1):";

struct PartEntry {
  std::string name;  // as given (unescaped); empty when the leaf has none
  std::string type;
  size_t size = 0;
  std::string sha256;  // 64 lower-case hex

  // The entry's line without its number ("invoice.pdf | application/pdf | ...").
  std::string Line() const;
  // How a person knows the part: its name, else "the HTML version" or "a part of type ...".
  std::string Label() const;
};

// The leaf's canonical content, as the manifest hashes it.
std::string CanonicalPartContent(std::string_view encoding, std::string_view content);
PartEntry EntryOf(const LeafSpan& leaf, std::string_view message);

// The block for `entries`, its lines ended with `eol`, the last one too.
std::string RenderManifest(const std::vector<PartEntry>& entries, std::string_view eol);

// The last well-formed block of `text` (the readable text, footer included or not); nullopt when
// there is none.
std::optional<std::vector<PartEntry>> ParseManifest(std::string_view text);

// Whether `text` mentions the marker at all (then a block is always written, even an empty one,
// so that words typed by the sender are never taken for the agent's own).
bool MentionsManifest(std::string_view text);

// How the parts of a received message stand against the signed entries.
struct PartsComparison {
  bool match = true;
  std::string part;    // the label of the first part that differs
  std::string detail;  // a sentence for a person
};
PartsComparison CompareParts(const std::vector<PartEntry>& signed_parts,
                             const std::vector<PartEntry>& received);

// The leaves of `message` other than the one whose content begins at `text_begin` (the text
// part that carries the block); every leaf when text_begin is npos.
std::vector<LeafSpan> OtherLeaves(const LeafList& leaves, size_t text_begin);

// What the walk of a whole message may take: everything the proxy accepts.
WalkLimits WholeMessageLimits();

}  // namespace corvane::app
