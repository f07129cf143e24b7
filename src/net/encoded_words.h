// The subject of a message as a mail program shows it: RFC 2047 encoded words decoded. The IMAP
// watcher applies it to the envelope subject, and the outgoing side applies it to the Subject
// header before attesting, so that both sides hash the same text. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane::net {

// Decodes `value`, a Subject header value as written or as an IMAP server gives it in an
// envelope (folded or not):
//  - line breaks are removed (unfolding; the white space after them stays) and the result is
//    trimmed of spaces and tabs;
//  - each encoded word "=?charset?B|Q?text?=" in any charset that ICU knows (names without
//    regard to case, an RFC 2231 language suffix allowed) is replaced by its text; white space
//    between two decoded words is dropped, and adjacent words of one multibyte charset are
//    converted as one text (programs split a character between words);
//  - a word in a charset ICU does not know, or one whose text does not decode, stays as written;
//  - the result is valid UTF-8: ill-formed bytes become U+FFFD, as do bytes beyond ASCII in a
//    US-ASCII word.
std::string DecodeEnvelopeSubject(std::string_view value);

// The rule of agents before every charset was read, for mail they signed: only UTF-8,
// ISO-8859-1 and US-ASCII words are decoded, a word in any other charset stays as written.
std::string DecodeEnvelopeSubjectLatinOnly(std::string_view value);

}  // namespace corvane::net
