// A mail message that asks to go as a secure link: the subject tag that asks for it, the
// message's text and files taken apart, and the plain-text message with the notice that is sent
// in its place.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protect/secure_message.h"

namespace corvane::app {

class App;

inline constexpr char kSecureTooComplex[] =
    "the message is built in a way Corvane cannot take apart; send it without the [secure] "
    "request, or simplify it";
inline constexpr char kSecurePartUnreadable[] = "a part of the message could not be read";
inline constexpr char kSecureNoText[] =
    "the message has no plain-text part; set your mail program to send plain text, or include a "
    "text version";
inline constexpr size_t kSecureMaxPartBytes = 16777216;

// (subject without the tag and trimmed, true) when the subject starts with "[secure]",
// "[beveiligd]", "[vertrouwelijk]" or "[confidential]" in any case; else (subject, false).
std::pair<std::string, bool> SecureTag(std::string_view subject);
// A Subject header of the raw message carries the tag, as written or loosely decoded.
bool SecureRequested(std::string_view message);
// The subject for the secure message: decoded, without the tag.
std::string SecureSubject(std::string_view message);

// The files of a message: every leaf part but the text and its other renderings.
Result<std::vector<protect::SecureAttachment>> AttachmentsOf(std::string_view message);
// ".txt", ".html", ".eml", the platform table's first extension for the type, else ".bin".
std::string ExtensionFor(std::string_view media_type);

// Sends the message as a secure link and returns the plain-text message carrying the notice.
// `recipients` are the envelope recipients; those in neither To nor Cc are blind-copied.
Result<std::string> SecureRaw(const App& app, std::string_view message,
                              const std::vector<std::string>& recipients);

namespace internal {
// A header line (without its CR LF) of more than 998 octets folded at its spaces, so that no
// line goes over the limit that mail servers keep; shorter lines come back as they are.
std::string FoldHeaderLine(std::string_view line);
// RFC 2047 Q encoding in "utf-8" when the text needs it, as one or more encoded words.
std::string QEncodeSubject(std::string_view subject);
// "content-TYPE" -> "Content-Type".
std::string CanonicalHeaderName(std::string_view name);
}  // namespace internal

}  // namespace corvane::app
