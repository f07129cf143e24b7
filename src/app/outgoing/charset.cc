#include "app/outgoing/charset.h"

#include <memory>
#include <optional>

#include "app/outgoing/mime_bytes.h"
#include "app/outgoing/transfer_encoding.h"
#include "base/charset.h"
#include "base/text.h"

namespace corvane::app {
namespace {

std::string latin1ToUTF8(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 8);
  for (const char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

bool isLatin1Name(std::string_view key) {
  return key == "cp1252" || key == "latin1" || key == "iso8859-1" || key == "iso-8859-1" ||
         key == "windows-1252";
}

bool isUTF8Name(std::string_view key) {
  return key.empty() || key == "utf-8" || key == "utf8" || key == "us-ascii" || key == "ascii";
}

std::optional<std::string> icuToUTF8(std::string_view key, std::string_view data) {
  return CharsetToUTF8(key, data);
}

}  // namespace

std::string decodeCharset(std::string_view charset, std::string_view data) {
  const std::string key = mime::NameKey(charset);
  if (isLatin1Name(key)) return latin1ToUTF8(data);
  if (ValidUTF8(data)) return std::string(data);
  if (isUTF8Name(key)) return "";
  // Correctly labelled text in another charset.
  auto text = icuToUTF8(key, data);
  if (!text) return "";
  return ValidUTF8(*text) ? std::move(*text) : RepairUTF8(*text);
}

std::string decodePart(std::string_view encoding, std::string_view charset, std::string_view data) {
  const auto decoded = UndoTransfer(encoding, data);
  return decodeCharset(charset, decoded ? std::string_view(*decoded) : data);
}

bool DirectCharset(std::string_view charset) {
  const std::string key = mime::NameKey(charset);
  return isLatin1Name(key) || isUTF8Name(key);
}

std::string DisplayText(std::string_view encoding, std::string_view charset,
                        std::string_view data) {
  std::string decoded;
  std::string_view bytes = data;
  const std::string enc = mime::NameKey(encoding);
  if (enc == "quoted-printable") {
    if (!DecodeQuotedPrintableAsRead(data, decoded)) decoded = std::string(data);
    bytes = decoded;
  } else if (enc == "base64") {
    decoded = decodeTransfer(encoding, data);
    bytes = decoded;
  }
  const std::string key = mime::NameKey(charset);
  if (key == "latin1" || key == "iso8859-1" || key == "iso-8859-1") return latin1ToUTF8(bytes);
  if (!isUTF8Name(key)) {
    if (auto text = icuToUTF8(key, bytes)) return ValidUTF8(*text) ? *text : RepairUTF8(*text);
  }
  return ValidUTF8(bytes) ? std::string(bytes) : RepairUTF8(bytes);
}

bool DisplaysAsIs(std::string_view encoding, std::string_view charset, std::string_view data) {
  const std::string enc = mime::NameKey(encoding);
  return enc != "base64" && enc != "quoted-printable" && isUTF8Name(mime::NameKey(charset)) &&
         ValidUTF8(data);
}

bool IsUTF8Charset(std::string_view charset) { return isUTF8Name(mime::NameKey(charset)); }

}  // namespace corvane::app
