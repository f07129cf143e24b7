/*
 * Turns the bytes of a mail part into UTF-8 by undoing the transfer encoding and then the charset.
 * There are two readings: DecodePart and DecodeCharset give an empty string for text they cannot
 * decode, while DisplayText falls back to repairing the bytes. DecodesAsIs and DisplaysAsIs are
 * the matching checks for data that can stand unchanged. Names are compared after mime::NameKey.
 */
#include "app/outgoing/charset.h"

#include <memory>
#include <optional>

#include "app/outgoing/mime_bytes.h"
#include "app/outgoing/transfer_encoding.h"
#include "base/charset.h"
#include "base/text.h"

namespace corvane::app {
namespace {

std::string Latin1ToUTF8(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 8);
  for (const char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      // Bytes from 0x80 up take two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

bool IsLatin1Name(std::string_view key) {
  return key == "cp1252" || key == "latin1" || key == "iso8859-1" || key == "iso-8859-1" ||
         key == "windows-1252";
}

bool IsUTF8Name(std::string_view key) {
  // A missing charset counts as UTF-8.
  return key.empty() || key == "utf-8" || key == "utf8" || key == "us-ascii" || key == "ascii";
}

std::optional<std::string> IcuToUTF8(std::string_view key, std::string_view data) {
  return CharsetToUTF8(key, data);
}

}  // namespace

std::string DecodeCharset(std::string_view charset, std::string_view data) {
  const std::string key = mime::NameKey(charset);
  // Tested before the UTF-8 check, so bytes labelled Latin-1 are converted even when they happen
  // to form valid UTF-8.
  if (IsLatin1Name(key)) return Latin1ToUTF8(data);
  if (ValidUTF8(data)) return std::string(data);
  if (IsUTF8Name(key)) return "";
  // Correctly labelled text in another charset.
  auto text = IcuToUTF8(key, data);
  if (!text) return "";
  return ValidUTF8(*text) ? std::move(*text) : RepairUTF8(*text);
}

std::string DecodePart(std::string_view encoding, std::string_view charset, std::string_view data) {
  const auto decoded = UndoTransfer(encoding, data);
  // If the transfer encoding cannot be undone, the raw data is read instead.
  return DecodeCharset(charset, decoded ? std::string_view(*decoded) : data);
}

bool DecodesAsIs(std::string_view encoding, std::string_view charset, std::string_view data) {
  const std::string enc = mime::NameKey(encoding);
  return enc != "base64" && enc != "quoted-printable" && !IsLatin1Name(mime::NameKey(charset)) &&
         ValidUTF8(data);
}

bool DirectCharset(std::string_view charset) {
  const std::string key = mime::NameKey(charset);
  return IsLatin1Name(key) || IsUTF8Name(key);
}

std::string DisplayText(std::string_view encoding, std::string_view charset,
                        std::string_view data) {
  std::string decoded;
  std::string_view bytes = data;
  const std::string enc = mime::NameKey(encoding);
  if (enc == "quoted-printable") {
    // A failed decode may have left partial output, so it is replaced by the raw data.
    if (!DecodeQuotedPrintableAsRead(data, decoded)) decoded = std::string(data);
    bytes = decoded;
  } else if (enc == "base64") {
    decoded = DecodeTransfer(encoding, data);
    bytes = decoded;
  }
  const std::string key = mime::NameKey(charset);
  // Narrower than IsLatin1Name: windows-1252 goes to the converter, because its bytes 0x80 to 0x9F
  // include printable characters.
  if (key == "latin1" || key == "iso8859-1" || key == "iso-8859-1") return Latin1ToUTF8(bytes);
  if (!IsUTF8Name(key)) {
    if (auto text = IcuToUTF8(key, bytes)) return ValidUTF8(*text) ? *text : RepairUTF8(*text);
  }
  return ValidUTF8(bytes) ? std::string(bytes) : RepairUTF8(bytes);
}

bool DisplaysAsIs(std::string_view encoding, std::string_view charset, std::string_view data) {
  const std::string enc = mime::NameKey(encoding);
  // Stricter than DecodesAsIs, because DisplayText converts text labelled with another charset
  // even if it is valid UTF-8.
  return enc != "base64" && enc != "quoted-printable" && IsUTF8Name(mime::NameKey(charset)) &&
         ValidUTF8(data);
}

bool IsUTF8Charset(std::string_view charset) { return IsUTF8Name(mime::NameKey(charset)); }

}  // namespace corvane::app
