// Checking one received message from its raw bytes: what the watcher, the IMAP proxy and
// "/api/check" with "raw" use. The readable text goes through Check; then every other part of the
// message is held against what the signature covers (the parts manifest, or for a message sealed
// whole the entity inside the envelope), and what a person is shown comes back: the text, the
// HTML version as its source, the files, and for a sealed whole message the restored entity.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/incoming/check.h"
#include "app/outgoing/text_part.h"
#include "base/error.h"
#include "base/json.h"

namespace corvane::app {

class App;

// The most a raw message may be: the proxy's limit, sealed (about 16/9), with room for headers.
inline constexpr size_t kMaxRawCheckBytes = 80 * 1024 * 1024;

struct ShownFile {
  std::string name;  // safe to offer as a download name: a base name, no controls or direction marks
  std::string type;
  std::string data;  // the decoded bytes
};

struct RawCheckResult {
  CheckResult check;     // the verdict; `decrypted` is the text to show of a sealed message
  std::string text;      // the readable text to show (decrypted or as received)
  std::string html;      // the HTML version's source, when there is one
  std::vector<ShownFile> files;  // the other parts, in order
  // A message sealed whole: its restored MIME entity (Content-* fields, empty line, body), and
  // the whole restored message (the received header without its Content-* fields, then the
  // entity). Empty otherwise.
  std::string entity;
  std::string restored;
};

struct RawCheckInput {
  std::string_view raw;  // the message as received
  std::string from;      // empty: the header's first From mailbox
  std::string subject;   // empty: the header's Subject, decoded as mail programs show it
  std::vector<std::string> known;
  std::vector<std::string> readers;
  std::string message_id;  // empty: the header's Message-ID
  // FindTextPart(raw) when the caller has it already; its text is taken. Null: found here.
  TextPart* part = nullptr;
  // False for a caller that serves the message's parts as they are (the IMAP proxy): the HTML
  // version and the files are not decoded, `entity` stays empty beside `restored`, and `text`
  // stays empty where it would be a copy of `check.decrypted` (sealed text).
  bool show_parts = true;
};

// Never fails: what cannot be read is judged as it stands (a message over kMaxRawCheckBytes is
// checked on its first kMaxRawCheckBytes).
RawCheckResult CheckRawMessage(const App& app, const RawCheckInput& in);

// The message restored from a sealed whole one: the received header (of `received`, a whole
// message or its header alone) without its Content-* fields, then the entity.
std::string RestoredMessage(std::string_view received, std::string_view entity);

// What to show of a check made on a text (not a whole message): a sealed entity in it is restored
// and shown as for a whole message.
RawCheckResult ShownOfText(CheckResult check);

// A name for a file that a person saves: the last component of any path, controls, direction
// marks and other invisible format characters removed, leading dots and surrounding blanks
// trimmed, at most 200 bytes; "attachment" when nothing is left.
std::string SafeFileName(std::string_view name);

// The answer members that describe what a check shows: "files" (and "data" of each when
// `with_files`) and "html" when there is one.
void AddShown(json::object& answer, const RawCheckResult& r, bool with_files);

}  // namespace corvane::app
