// A part's bytes as text: the declared charset converted to UTF-8, for the checker (DecodeCharset,
// which keeps what the signature was made over) and for a person (DisplayText).
#pragma once

#include <string>
#include <string_view>

namespace corvane::app {

// Latin-1 and Windows-1252 names map each byte to the code point of its value; for every other
// name data that is already UTF-8 is returned as it is. Other data of a charset that ICU knows
// (koi8-r, gb2312, shift_jis, iso-8859-15, ...) is converted; data labelled UTF-8, US-ASCII or
// nothing that is not UTF-8, and data of an unknown charset, give empty.
std::string DecodeCharset(std::string_view charset, std::string_view data);

// DecodeCharset(charset, DecodeTransfer(encoding, data)).
std::string DecodePart(std::string_view encoding, std::string_view charset, std::string_view data);
// Whether DecodePart gives `data` itself: no transfer encoding to undo, valid UTF-8, and no
// charset that is converted.
bool DecodesAsIs(std::string_view encoding, std::string_view charset, std::string_view data);

// Whether the reader maps text in this charset byte by byte or as UTF-8 (so that ASCII appended
// to it reads as that ASCII), rather than through a converter of another charset.
bool DirectCharset(std::string_view charset);

// The content of a part for a person to read: the transfer encoding undone (quoted-printable
// leniently), then converted from the declared charset; always valid UTF-8. Unlike
// DecodeCharset, Windows-1252 is read as Windows-1252 and ill-formed bytes become U+FFFD.
std::string DisplayText(std::string_view encoding, std::string_view charset,
                        std::string_view data);
// Whether DisplayText gives `data` itself: UTF-8 without a transfer encoding.
bool DisplaysAsIs(std::string_view encoding, std::string_view charset, std::string_view data);

// Whether the charset name means UTF-8 (or its ASCII subset, or no name at all).
bool IsUTF8Charset(std::string_view charset);

}  // namespace corvane::app
