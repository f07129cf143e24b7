/*
 * Turns raw mail bytes into header fields, multipart parts and readable UTF-8 text.
 * ParseHeaderBlock and MultipartReader do the splitting with views and offsets into the caller's
 * buffer, so that buffer must outlive their results; GMime is used only to parse single
 * Content-Type, Content-Disposition and address values. FindTextPart runs from the header block
 * through textPartOfBody and walkParts to the first plain-text part, whose transfer encoding is
 * undone before its charset. Two readings of the bytes exist side by side: decodeCharset gives an
 * empty text when it cannot decode, while DisplayText falls back to repaired text so that
 * something can be shown.
 */
#include "app/outgoing/mime_read.h"

#include <gmime/gmime.h>
#include <re2/re2.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/text.h"

namespace corvane::app {
namespace {

// ---- GMime ownership ----

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
// Holds the reference that a GMime parse call hands over. Parameters and addresses fetched from a
// list still belong to that list and are not wrapped.
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ParserOptionsFree {
  void operator()(GMimeParserOptions* o) const { g_mime_parser_options_free(o); }
};
using ParserOptionsPtr = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;

// Collects what GMime's value parsers complain about, per call.
struct Complaints {
  bool invalid_content_type = false;
};

// Only this one code is noted. The parser may still return an object for a value it complained
// about, so ParseMediaType looks at the flag as well as at the pointer.
void onWarning(gint64, GMimeParserWarning code, const gchar*, gpointer data) {
  if (code == GMIME_WARN_INVALID_CONTENT_TYPE)
    static_cast<Complaints*>(data)->invalid_content_type = true;
}

// The options keep the bare `sink` pointer, so the sink must outlive them; callers declare their
// Complaints first, which makes it the last to be destroyed.
ParserOptionsPtr parserOptions(Complaints* sink) {
  EnsureGMime();
  ParserOptionsPtr o(g_mime_parser_options_new());
  g_mime_parser_options_set_warning_callback(o.get(), onWarning, sink);
  return o;
}

// Keeps the order of the list and any duplicates, of which HeaderParams::Get returns the first.
// Entries without a name are skipped, and a parameter without a value is kept as an empty one.
HeaderParams paramsOf(GMimeParamList* list) {
  HeaderParams out;
  if (list == nullptr) return out;
  const int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    const char* name = p != nullptr ? g_mime_param_get_name(p) : nullptr;
    if (name == nullptr) continue;
    const char* value = g_mime_param_get_value(p);
    out.Add(ASCIILower(name), value != nullptr ? value : "");
  }
  return out;
}

// GMime reads C strings: a value with a NUL in it is not a header value.
std::optional<std::string> cString(std::string_view value) {
  // Passed on as c_str(), such a value would be cut at the NUL without notice and parsed as
  // something shorter.
  if (value.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(value);
}

// ---- small byte helpers ----

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// The carriage return is trimmed as well, because a line that ended in CR CR LF still carries one
// after its line ending has been taken off.
std::string_view trimWSP(std::string_view s) {
  while (!s.empty() && (isWSP(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (isWSP(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Encoding and charset names are compared trimmed and lower-cased.
std::string nameKey(std::string_view name) { return ToLowerSimple(TrimSpace(name)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Quoted-printable (RFC 2045 section 6.7). Trailing white space on a line is transport padding
// and dropped; "=" at the end of a line is a soft line break. An "=" followed by anything but two
// hex digits means the data does not decode, or when `lenient`, stays as written. Output beyond
// `limit` never decodes.
bool decodeQuotedPrintable(std::string_view in, size_t limit, std::string& out,
                           bool lenient = false) {
  // Callers try the strict reading and then the lenient one with the same `out`, so whatever a
  // failed attempt left behind has to go first.
  out.clear();
  // Each input byte yields at most one output byte, so the smaller of the two sizes is enough.
  out.reserve(std::min(in.size(), limit));
  size_t pos = 0;
  while (pos < in.size()) {
    size_t eol = in.find('\n', pos);
    const bool has_lf = eol != std::string_view::npos;
    if (!has_lf) eol = in.size();
    std::string_view line = in.substr(pos, eol - pos);
    // A CR counts as part of the line ending only before an LF; at the very end of the data it
    // stays as content.
    const bool has_cr = has_lf && !line.empty() && line.back() == '\r';
    if (has_cr) line.remove_suffix(1);
    while (!line.empty() && isWSP(line.back())) line.remove_suffix(1);
    bool soft = false;
    // Tested after the padding is gone, so "= " before a line end is a soft break too. An "=" that
    // ends the data without a line feed is dropped in the same way.
    if (!line.empty() && line.back() == '=') {
      soft = true;
      line.remove_suffix(1);
    }
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '=') {
        // Both digits must lie within the line. "=3D" gives 3 * 16 + 13 = 61, the "=" sign itself,
        // while "=4" at the end of a line has too few characters and counts as malformed.
        const int hi = line.size() - i >= 3 ? hexValue(line[i + 1]) : -1;
        const int lo = line.size() - i >= 3 ? hexValue(line[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          c = static_cast<char>(hi * 16 + lo);
          i += 2;
        } else if (!lenient) {
          return false;
        }
      }
      if (out.size() >= limit) return false;
      out.push_back(c);
    }
    // A hard line break keeps the form it had, CR LF or LF alone, and counts towards the limit.
    // Data that ends without a line feed gains none.
    if (has_lf && !soft) {
      if (out.size() + (has_cr ? 2 : 1) > limit) return false;
      if (has_cr) out.push_back('\r');
      out.push_back('\n');
    }
    pos = has_lf ? eol + 1 : in.size();
  }
  return true;
}

// Standard base64 with padding; white space has already been removed.
std::optional<std::string> decodeBase64(std::string_view text) {
  auto decoded = Base64Decode(text);
  if (!decoded.ok()) return std::nullopt;
  return std::string(AsString(*decoded));
}

std::string latin1ToUTF8(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 8);
  for (const char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      // A byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, which
      // is "é" in UTF-8.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Expects a key that nameKey has already trimmed and lower-cased, as does isUTF8Name.
bool isLatin1Name(std::string_view key) {
  return key == "cp1252" || key == "latin1" || key == "iso8859-1" || key == "iso-8859-1" ||
         key == "windows-1252";
}

// An empty key means that no charset was given, which is read as UTF-8; ASCII is a subset of it.
bool isUTF8Name(std::string_view key) {
  return key.empty() || key == "utf-8" || key == "utf8" || key == "us-ascii" || key == "ascii";
}

// Data in a charset that ICU knows, as UTF-8 (what ICU cannot map becomes U+FFFD); nullopt for a
// charset it does not know.
std::optional<std::string> icuToUTF8(std::string_view key, std::string_view data) {
  if (key.empty() || key.size() > 64) return std::nullopt;
  // Mail labelled GB2312 is mostly written by GBK programs; GB18030 reads both.
  std::string name(key);
  if (name == "gb2312" || name == "gbk" || name == "x-gbk" || name == "cp936") name = "gb18030";
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name.c_str(), &err);
  if (U_FAILURE(err) || cnv == nullptr) return std::nullopt;
  // Closes the converter on every return below, the failing ones included.
  const std::unique_ptr<UConverter, decltype(&ucnv_close)> owner(cnv, &ucnv_close);
  ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  std::u16string wide;
  // The extra 16 units keep the buffer from being empty when `data` is, so the doubling below
  // always makes it larger.
  wide.resize(data.size() + 16);
  const char* src = data.data();
  const char* const src_end = src + data.size();
  UChar* dst = wide.data();
  for (;;) {
    // ICU calls do nothing when handed an error that is already set, so the overflow of the last
    // round must be cleared.
    err = U_ZERO_ERROR;
    ucnv_toUnicode(cnv, &dst, wide.data() + wide.size(), &src, src_end, nullptr, true, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
    // On overflow ICU has moved `src` and `dst` on and the converter keeps its state, so the loop
    // goes on where it stopped. resize may move the buffer, hence `dst` is rebuilt from its
    // offset.
    const size_t used = static_cast<size_t>(dst - wide.data());
    wide.resize(wide.size() * 2);
    dst = wide.data() + used;
  }
  if (U_FAILURE(err)) return std::nullopt;
  wide.resize(static_cast<size_t>(dst - wide.data()));
  std::string out;
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units, so this always suffices.
  out.resize(wide.size() * 3);
  int32_t len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(),
                     static_cast<int32_t>(wide.size()), 0xFFFD, nullptr, &err);
  // A result that fills the buffer exactly leaves no room for a terminator; ICU reports that as a
  // warning, which U_FAILURE does not count.
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<size_t>(len));
  return out;
}

// The transfer decoding of decodeTransfer; nullopt when the data stays as it is.
std::optional<std::string> undoTransfer(std::string_view encoding, std::string_view data) {
  const std::string key = nameKey(encoding);
  if (key == "base64") {
    std::string compact;
    compact.reserve(data.size());
    // Base64 in mail is broken into lines, and decodeBase64 expects none of that white space. Any
    // other stray character is left in for the decoder to judge.
    for (const char c : data)
      if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
    return decodeBase64(compact);
  }
  if (key == "quoted-printable") {
    std::string out;
    // Only the strict reading is tried. A body with a malformed "=" therefore stays as written
    // here, whereas partText tries again leniently.
    if (decodeQuotedPrintable(data, kMaxQuotedPrintableBytes, out)) return out;
  }
  return std::nullopt;
}

// ---- message layout ----

struct SplitView {
  HeaderMap headers;
  std::string_view body;
};

SplitView splitView(std::string_view message) {
  auto block = ParseHeaderBlock(message);
  // Without a readable header block the whole message counts as the body.
  if (!block) return {HeaderMap(), message};
  std::string_view body = message.substr(block->second);
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  return {std::move(block->first), body};
}

// ---- RFC 2047, loosely ----

// Header bytes need not be UTF-8: match them as single bytes.
RE2::Options latin1Options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& encodedWordPattern() {
  // Group 1 is the charset, group 2 the encoding letter and group 3 the encoded text. The text may
  // be empty but holds neither white space nor "?". The pattern is compiled once, on first use.
  static const RE2 re(R"(=\?([^?\s]+)\?([bBqQ])\?([^?\s]*)\?=)", latin1Options());
  return re;
}

const RE2& wordGapPattern() {
  static const RE2 re(R"(\?=\s+=\?)", latin1Options());
  return re;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The B encoding: stray characters and padding dropped, a dangling sixth-bit character cut, then
// unpadded base64. Nullopt when that still does not decode.
std::optional<std::string> looseBase64(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text)
    if (isBase64Char(c)) kept.push_back(c);
  // Four characters carry three bytes, so one left over holds six bits and makes no byte. Two or
  // three left over are fine: "aGk=" is kept as "aGk" and decodes to "hi".
  if (kept.size() % 4 == 1) kept.pop_back();
  // The URL alphabet differs only in its last two characters.
  for (char& c : kept) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  auto decoded = Base64URLDecode(kept);
  if (!decoded.ok()) return std::nullopt;
  return std::string(AsString(*decoded));
}

// The Q encoding: "_" is a space, "=XX" a byte; anything else, a lone "=" too, stays.
std::string looseQ(std::string_view encoded) {
  std::string text(encoded);
  // Underscores are replaced before the escapes are decoded, so that a real underscore written as
  // "=5F" survives.
  std::replace(text.begin(), text.end(), '_', ' ');
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && text.size() - i >= 3) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string decodeWord(std::string_view letter, std::string_view encoded) {
  std::string out;
  if (letter == "B" || letter == "b") {
    auto decoded = looseBase64(encoded);
    // Text that is not base64 after all is shown as it stood between the question marks, without
    // the marks around it.
    if (!decoded) return std::string(encoded);
    out = std::move(*decoded);
  } else {
    out = looseQ(encoded);
  }
  // NUL bytes are dropped; the other bytes pass as decoded, with no check that they form UTF-8.
  std::erase(out, '\0');
  return out;
}

}  // namespace

// ---- GMime ----

void EnsureGMime() {
  // GMime has to be initialised before its other functions are used. parserOptions and
  // FirstMailbox call this first, and call_once lets several threads arrive together.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// ---- header fields ----

void HeaderMap::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

// Names match without regard to case, and the first of several equal fields wins. The pointer
// leads into this map, so it must not outlive the map or be kept across an Add.
const std::string* HeaderMap::Find(std::string_view name) const {
  for (const Field& f : fields_)
    if (ASCIIEqualFold(f.name, name)) return &f.value;
  return nullptr;
}

// A missing field and an empty one look the same here; use Find where the difference matters.
std::string HeaderMap::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v != nullptr ? *v : std::string();
}

void HeaderParams::Add(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

std::string HeaderParams::Get(std::string_view name) const {
  for (const auto& [n, v] : params_)
    if (ASCIIEqualFold(n, name)) return v;
  return "";
}

// Gives the type in lower case as "type/subtype". Nullopt covers a NUL in the value, a complaint
// from GMime and a missing half; callers here then go on as if there were no Content-Type.
std::optional<MediaType> ParseMediaType(std::string_view value) {
  const auto text = cString(value);
  if (!text) return std::nullopt;
  Complaints complaints;
  const ParserOptionsPtr options = parserOptions(&complaints);
  const GPtr<GMimeContentType> ct(g_mime_content_type_parse(options.get(), text->c_str()));
  if (!ct || complaints.invalid_content_type) return std::nullopt;
  const char* type = g_mime_content_type_get_media_type(ct.get());
  const char* subtype = g_mime_content_type_get_media_subtype(ct.get());
  if (type == nullptr || subtype == nullptr || *type == '\0' || *subtype == '\0')
    return std::nullopt;
  MediaType out;
  out.type = ASCIILower(std::string(type) + "/" + subtype);
  out.params = paramsOf(g_mime_content_type_get_parameters(ct.get()));
  return out;
}

std::optional<Disposition> ParseDisposition(std::string_view value) {
  const auto text = cString(value);
  if (!text) return std::nullopt;
  Complaints complaints;
  const ParserOptionsPtr options = parserOptions(&complaints);
  const GPtr<GMimeContentDisposition> cd(
      g_mime_content_disposition_parse(options.get(), text->c_str()));
  if (!cd) return std::nullopt;
  const char* disposition = g_mime_content_disposition_get_disposition(cd.get());
  if (disposition == nullptr || *disposition == '\0') return std::nullopt;
  Disposition out;
  out.disposition = ASCIILower(disposition);
  out.params = paramsOf(g_mime_content_disposition_get_parameters(cd.get()));
  return out;
}

// Returns the fields in order together with the offset of the body behind the blank line: "A:
// 1\r\n\r\nhi" gives one field and offset 8. A malformed line makes the whole block nullopt, while
// empty data is an empty block with offset 0.
std::optional<std::pair<HeaderMap, size_t>> ParseHeaderBlock(std::string_view data) {
  HeaderMap headers;
  std::string name, value;
  bool open = false;  // a field is being read
  // A field is stored only when the next one starts or the block ends, because continuation lines
  // may still add to its value. The strings are cleared since they have been moved from.
  auto flush = [&] {
    if (open) headers.Add(std::move(name), std::move(value));
    name.clear();
    value.clear();
    open = false;
  };
  size_t pos = 0;
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? data.size() : eol + 1;
    if (eol == std::string_view::npos) eol = data.size();
    std::string_view line = data.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    // Only a truly empty line ends the block. A line of blanks is a continuation that adds
    // nothing.
    if (line.empty()) {
      flush();
      return std::make_pair(std::move(headers), pos);
    }
    if (isWSP(line.front())) {
      if (!open) return std::nullopt;  // a continuation with nothing to continue
      // Folded lines are joined with one space whatever the indentation was: "Subject: a" followed
      // by a line of tab, space and "b" gives "a b".
      const std::string_view more = trimWSP(line);
      if (!more.empty()) {
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    flush();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Blanks between the name and the colon are tolerated, so "Subject : x" is still a Subject
    // field.
    std::string_view field = line.substr(0, colon);
    while (!field.empty() && isWSP(field.back())) field.remove_suffix(1);
    if (field.empty()) return std::nullopt;
    // A name is printable ASCII without spaces. Bytes from 0x80 up fail whether char is signed or
    // not, being either negative or above 126.
    for (const char c : field)
      if (c < 33 || c > 126) return std::nullopt;
    name = std::string(field);
    value = std::string(trimWSP(line.substr(colon + 1)));
    open = true;
  }
  // The block ran to the end of the data: a message of header fields only.
  flush();
  return std::make_pair(std::move(headers), data.size());
}

// ---- multipart ----

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), dash_("--" + std::string(boundary)), needle_("\n" + dash_) {
  // A boundary is one line of text; one that spans lines never delimits anything.
  if (boundary.empty() || boundary.find_first_of("\r\n") != std::string_view::npos) done_ = true;
}

// Finds the next delimiter line at or after `from`. The result holds where its dashes start, where
// the following line starts, and whether it is the closing one.
std::optional<MultipartReader::Delimiter> MultipartReader::find(size_t from) const {
  // Is there a delimiter line starting at `start`?
  auto at = [&](size_t start) -> std::optional<Delimiter> {
    // Both callers have matched dash_ at `start` already, so `t` is at most the size of the body;
    // compare would throw beyond that.
    size_t t = start + dash_.size();
    if (body_.compare(t, 2, "--") == 0) {
      const size_t eol = body_.find('\n', t);
      return Delimiter{start, eol == std::string_view::npos ? body_.size() : eol + 1, true};
    }
    while (t < body_.size() && isWSP(body_[t])) ++t;  // transport padding
    // The boundary may be followed by blanks and a line end, or by the end of the body. Anything
    // else belongs to another line: with boundary "ab", the line "--abc" is no delimiter.
    if (t == body_.size()) return Delimiter{start, t, false};
    if (body_[t] == '\n') return Delimiter{start, t + 1, false};
    if (body_[t] == '\r' && (t + 1 == body_.size() || body_[t + 1] == '\n'))
      return Delimiter{start, std::min(t + 2, body_.size()), false};
    return std::nullopt;
  };
  // The needle begins with a line feed, which a delimiter on the very first line does not have
  // before it.
  if (from == 0 && body_.substr(0, dash_.size()) == dash_) {
    if (auto d = at(0)) return d;
  }
  // The needle holds its only line feed first, so candidates never overlap and the scan stays
  // linear however the body is built.
  size_t search = from == 0 ? 0 : from - 1;
  // The search starts one byte before `from`, on the line feed that ended the previous delimiter
  // line, so that a delimiter directly at `from` is found as well.
  while (search < body_.size()) {
    const size_t hit = FindBytes(body_, needle_, search);
    if (hit == std::string_view::npos) return std::nullopt;
    const size_t start = hit + 1;
    if (auto d = at(start)) return d;
    search = start;
  }
  return std::nullopt;
}

// Gives one part per call, an empty optional at the end, or an error. End and error both set
// done_, so a call after an error reports the end instead of repeating the error.
Result<std::optional<MimePart>> MultipartReader::Next() {
  if (done_) return std::optional<MimePart>();
  if (!started_) {
    // Text before the first delimiter is a preamble and belongs to no part.
    const auto first = find(0);
    if (!first) {
      done_ = true;
      return Error("multipart: no boundary line");
    }
    started_ = true;
    pos_ = first->after;
    if (first->close) {
      done_ = true;
      return std::optional<MimePart>();
    }
  }
  const auto next = find(pos_);
  if (!next) {
    done_ = true;
    // A last part without a delimiter after it is an error, and its content is not handed out.
    return Error("multipart: a part does not end");
  }
  // The line break before a delimiter belongs to the delimiter.
  size_t end = next->start;
  // In "Hi\r\n--b" the part is "Hi", since both bytes of the break are taken off. The comparison
  // with pos_ protects an empty part, where the break in front belongs to the previous delimiter
  // line.
  if (end > pos_ && body_[end - 1] == '\n') --end;
  if (end > pos_ && body_[end - 1] == '\r') --end;
  const std::string_view slice = body_.substr(pos_, end - pos_);
  auto block = ParseHeaderBlock(slice);
  if (!block) {
    done_ = true;
    return Error("multipart: malformed part header");
  }
  // After the closing delimiter nothing more is read, so any text behind it is ignored.
  if (next->close) {
    done_ = true;
  } else {
    pos_ = next->after;
  }
  // The part's raw content is a view into the body, and next->start is the offset of the dashes
  // after it, behind the line break that `raw` leaves out.
  return std::optional<MimePart>(
      MimePart{std::move(block->first), slice.substr(block->second), next->start});
}

// Undoes quoted-printable only; content in any other encoding comes back raw with its encoding
// name, for the caller to decode. The lenient second attempt can fail only on the size limit.
Result<PartContent> ReadPartContent(const MimePart& part) {
  PartContent out;
  out.encoding = part.headers.Get("Content-Transfer-Encoding");
  if (nameKey(out.encoding) == "quoted-printable") {
    if (!decodeQuotedPrintable(part.raw, kMaxQuotedPrintableBytes, out.decoded) &&
        !decodeQuotedPrintable(part.raw, kMaxQuotedPrintableBytes, out.decoded, true))
      return Error("multipart: quoted-printable content does not decode");
    out.was_decoded = true;
    // Cleared so that the caller does not undo the encoding a second time.
    out.encoding.clear();
    return out;
  }
  out.raw = part.raw;
  return out;
}

// ---- readable text ----

namespace {

// The text of a part of a multipart as the reader takes it (quoted-printable undone by the part
// reader first).
std::string partText(std::string_view encoding, std::string_view charset, std::string_view data) {
  // Differs from decodePart in trying the lenient reading too; content over the size limit gives
  // an empty text.
  if (nameKey(encoding) == "quoted-printable") {
    std::string decoded;
    if (!decodeQuotedPrintable(data, kMaxQuotedPrintableBytes, decoded) &&
        !decodeQuotedPrintable(data, kMaxQuotedPrintableBytes, decoded, true))
      return "";
    return decodeCharset(charset, decoded);
  }
  return decodePart(encoding, charset, data);
}

// The first plain-text part of a multipart body, depth first. `base` is the offset of `body` in
// the text that the offsets refer to; `owned` is false when `body` is a decoded copy.
bool walkParts(std::string_view body, size_t base, bool owned_by_message, std::string_view boundary,
               int depth, std::vector<std::string>& containers, TextPart& out) {
  if (boundary.empty() || depth >= kMaxMultipartDepth) return false;
  MultipartReader reader(body, boundary);
  for (;;) {
    auto next = reader.Next();
    // The end of the parts and a malformed one both stop the search. A plain part that stood
    // before the damage has already been returned by then.
    if (!next.ok() || !next->has_value()) return false;
    const MimePart& part = **next;
    std::optional<MediaType> mt;
    if (const std::string* ct = part.headers.Find("Content-Type")) mt = ParseMediaType(*ct);
    // A part without a Content-Type, or with one that does not parse, counts as plain text.
    const std::string type = mt ? mt->type : "text/plain";
    // `raw` is a view into `body`, so the distance between the pointers is its offset there.
    const size_t raw_at = static_cast<size_t>(part.raw.data() - body.data());
    if (type.starts_with("multipart/")) {
      const auto content = ReadPartContent(part);
      if (!content.ok()) return false;
      TextPart inner;
      containers.push_back(type);
      // Decoded content is a new string with no place in the message: offsets inside it start
      // again at 0, and the parts found there are marked as not in the message.
      const bool same = !content->was_decoded;
      if (walkParts(content->data(), same ? base + raw_at : 0, owned_by_message && same,
                    mt->params.Get("boundary"), depth + 1, containers, inner) &&
          !inner.text.empty()) {
        out = std::move(inner);
        return true;
      }
      // The nested multipart had no text to show, so its type leaves the path again and the search
      // moves on to the next sibling. A nested part with empty text is passed over as well.
      containers.pop_back();
      continue;
    }
    if (type != "text/plain") continue;
    if (const std::string* cd = part.headers.Find("Content-Disposition")) {
      const auto disposition = ParseDisposition(*cd);
      // Only an explicit "attachment" rules a part out; an inline or unreadable disposition does
      // not.
      if (disposition && disposition->disposition == "attachment") continue;
    }
    out.found = true;
    out.top = false;
    out.in_message = owned_by_message;
    out.begin = base + raw_at;
    out.end = out.begin + part.raw.size();
    out.after = base + part.delimiter;
    out.encoding = part.headers.Get("Content-Transfer-Encoding");
    out.charset = mt ? mt->params.Get("charset") : "";
    out.containers = containers;
    // The decoded string that `raw` points into belongs to a caller's local variable and is gone
    // when the walk returns, so the bytes are copied.
    if (!owned_by_message) out.copy = std::string(part.raw);
    out.text = partText(out.encoding, out.charset, part.raw);
    return true;
  }
}

// `base` is added to the offsets, so they refer to the text that `body` was cut from. `typed` is
// false without a usable Content-Type, and the whole body is then plain text.
TextPart textPartOfBody(std::string_view media_type, bool typed, const HeaderParams& params,
                        std::string_view body, size_t base, std::string_view encoding) {
  TextPart out;
  if (body.size() > kMaxBodyBytes) {
    body = body.substr(0, kMaxBodyBytes);
    out.cut = true;
  }
  if (typed && media_type.starts_with("multipart/")) {
    std::vector<std::string> containers{std::string(media_type)};
    TextPart found;
    if (walkParts(body, base, true, params.Get("boundary"), 0, containers, found)) {
      // The walk saw only the shortened body and cannot know that it was cut, so the flag is
      // carried over.
      found.cut = out.cut;
      return found;
    }
    return out;
  }
  if (typed && media_type != "text/plain") return out;
  out.found = true;
  out.begin = base;
  out.end = out.after = base + body.size();
  out.encoding = std::string(encoding);
  out.charset = typed ? params.Get("charset") : "";
  out.text = decodePart(encoding, out.charset, body);
  return out;
}

}  // namespace

TextPart FindTextPart(std::string_view message) {
  auto block = ParseHeaderBlock(message);
  // Data without a readable header block is taken as plain text from its first byte, so offsets
  // start at 0.
  if (!block) return textPartOfBody("", false, HeaderParams(), message, 0, "");
  const HeaderMap& headers = block->first;
  std::optional<MediaType> mt;
  if (const std::string* ct = headers.Find("Content-Type")) mt = ParseMediaType(*ct);
  // Passing block->second as the base makes the offsets count from the start of the message. The
  // temporaries live until the call returns, and textPartOfBody copies what it keeps of them.
  return textPartOfBody(mt ? std::string_view(mt->type) : std::string_view(), mt.has_value(),
                        mt ? mt->params : HeaderParams(), message.substr(block->second),
                        block->second, headers.Get("Content-Transfer-Encoding"));
}

// Offsets in the result count from the start of `body`, and an empty media type means that none
// was given.
TextPart FindTextPartInBody(std::string_view media_type, const HeaderParams& params,
                            std::string_view body, std::string_view transfer_encoding) {
  return textPartOfBody(media_type, !media_type.empty(), params, body, 0, transfer_encoding);
}

std::string ReadableText(std::string_view message) { return FindTextPart(message).text; }

std::string TextOfContent(const TextPart& part, std::string_view content) {
  if (!part.found) return "";
  // Reads other content the way the part itself was read: a top-level body through decodePart, a
  // part of a multipart through partText with its lenient second attempt.
  return part.top ? decodePart(part.encoding, part.charset, content)
                  : partText(part.encoding, part.charset, content);
}

bool DirectCharset(std::string_view charset) {
  const std::string key = nameKey(charset);
  return isLatin1Name(key) || isUTF8Name(key);
}

MessageParts splitMessage(std::string_view message) {
  SplitView split = splitView(message);
  // The split holds only a view, so the body is copied to make the result independent of
  // `message`.
  return {std::move(split.headers), std::string(split.body)};
}

// `depth` is where counting starts: a value at or above kMaxMultipartDepth finds nothing.
std::string firstTextPart(std::string_view body, std::string_view boundary, int depth) {
  std::vector<std::string> containers;
  TextPart found;
  if (!walkParts(body, 0, true, boundary, depth, containers, found)) return "";
  return std::move(found.text);
}

std::string DisplayText(std::string_view encoding, std::string_view charset,
                        std::string_view data) {
  std::string decoded;
  std::string_view bytes = data;
  const std::string enc = nameKey(encoding);
  if (enc == "quoted-printable") {
    if (!decodeQuotedPrintable(data, kMaxQuotedPrintableBytes, decoded) &&
        !decodeQuotedPrintable(data, kMaxQuotedPrintableBytes, decoded, true))
      decoded = std::string(data);
    bytes = decoded;
  } else if (enc == "base64") {
    // Base64 that does not decode comes back unchanged, so the encoded text is what gets shown.
    decoded = decodeTransfer(encoding, data);
    bytes = decoded;
  }
  const std::string key = nameKey(charset);
  // Only these three names take the direct path; "cp1252" and "windows-1252" go to ICU below,
  // unlike in decodeCharset.
  if (key == "latin1" || key == "iso8859-1" || key == "iso-8859-1") return latin1ToUTF8(bytes);
  if (!isUTF8Name(key)) {
    // A charset that ICU does not know falls through to the last line and is read as UTF-8, with
    // the invalid bytes repaired.
    if (auto text = icuToUTF8(key, bytes)) return ValidUTF8(*text) ? *text : RepairUTF8(*text);
  }
  return ValidUTF8(bytes) ? std::string(bytes) : RepairUTF8(bytes);
}

// When this is true, DisplayText would return `data` unchanged, so the conversion can be spared.
bool DisplaysAsIs(std::string_view encoding, std::string_view charset, std::string_view data) {
  const std::string enc = nameKey(encoding);
  return enc != "base64" && enc != "quoted-printable" && isUTF8Name(nameKey(charset)) &&
         ValidUTF8(data);
}

std::string DisplayTextOf(TextPart&& part, std::string_view source) {
  const std::string_view content = part.content(source);
  const std::string enc = nameKey(part.encoding);
  // Neither reading undoes an encoding here, and both keep valid UTF-8 as it is; the part's text
  // is shorter than its content only when that was not valid UTF-8.
  if (enc != "base64" && enc != "quoted-printable" && isUTF8Name(nameKey(part.charset)) &&
      part.text.size() == content.size())
    return std::move(part.text);
  // Reached for instance when a UTF-8 part holds an invalid byte: its text is then empty while its
  // content is not, and the repaired reading is shown instead.
  return DisplayText(part.encoding, part.charset, content);
}

std::string FirstMailbox(std::string_view address_list) {
  const auto text = cString(address_list);
  if (!text) return "";
  EnsureGMime();
  const ParserOptionsPtr options(g_mime_parser_options_new());
  const GPtr<InternetAddressList> list(internet_address_list_parse(options.get(), text->c_str()));
  if (!list) return "";
  const int n = internet_address_list_length(list.get());
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list.get(), i);
    if (a == nullptr || !INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    if (addr != nullptr && *addr != '\0') return ToLowerSimple(TrimSpace(addr));
  }
  return "";
}

std::string decodePart(std::string_view encoding, std::string_view charset, std::string_view data) {
  // Kept in a named variable because the view passed on below points into it. Nullopt means that
  // the data is used as it stands.
  const auto decoded = undoTransfer(encoding, data);
  return decodeCharset(charset, decoded ? std::string_view(*decoded) : data);
}

std::string decodeTransfer(std::string_view encoding, std::string_view data) {
  auto decoded = undoTransfer(encoding, data);
  return decoded ? std::move(*decoded) : std::string(data);
}

// An empty result for data that is not empty means that the bytes could not be read in the given
// charset.
std::string decodeCharset(std::string_view charset, std::string_view data) {
  const std::string key = nameKey(charset);
  // The Latin-1 names come before the UTF-8 test, so here the label decides: bytes C3 A9 labelled
  // latin1 become "Ã©", not "é".
  if (isLatin1Name(key)) return latin1ToUTF8(data);
  // For any other label, bytes that are valid UTF-8 are taken as such without asking ICU.
  if (ValidUTF8(data)) return std::string(data);
  if (isUTF8Name(key)) return "";
  // Correctly labelled text in another charset.
  auto text = icuToUTF8(key, data);
  if (!text) return "";
  return ValidUTF8(*text) ? std::move(*text) : RepairUTF8(*text);
}

// ---- header texts ----

std::string looseDecode(std::string_view text) {
  // White space between two encoded words merely separates them and is removed: "=?utf-8?Q?a?=
  // =?utf-8?Q?b?=" reads as "ab". Blanks next to ordinary text stay.
  std::string joined(text);
  RE2::GlobalReplace(&joined, wordGapPattern(), "?==?");

  const RE2& word = encodedWordPattern();
  std::string out;
  out.reserve(joined.size());
  const std::string_view in(joined);
  size_t pos = 0;
  re2::StringPiece m[4];
  while (pos < in.size() && word.Match(in, pos, in.size(), RE2::UNANCHORED, m, 4)) {
    // Match is given the whole text and a starting point, so the groups point into `in` and their
    // offsets come from pointer differences.
    const size_t begin = static_cast<size_t>(m[0].data() - in.data());
    out.append(in.substr(pos, begin - pos));
    // The charset in m[1] is not consulted: the decoded bytes are appended as they are.
    out += decodeWord(std::string_view(m[2].data(), m[2].size()),
                      std::string_view(m[3].data(), m[3].size()));
    pos = begin + m[0].size();
  }
  out.append(in.substr(std::min(pos, in.size())));
  return out;
}

// Collects every Subject field in order, duplicates included, by scanning lines rather than
// through ParseHeaderBlock. A malformed header line is therefore passed over instead of spoiling
// the whole result.
std::vector<std::string> rawSubjects(std::string_view message) {
  size_t end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) end = message.find("\n\n");
  const std::string_view block = end == std::string_view::npos ? message : message.substr(0, end);

  std::vector<std::string_view> lines;
  std::string unix_block;  // CR LF made LF
  unix_block.reserve(block.size());
  for (size_t i = 0; i < block.size(); ++i) {
    // Only a CR directly before an LF is dropped; one standing alone stays in the line.
    if (block[i] == '\r' && i + 1 < block.size() && block[i + 1] == '\n') continue;
    unix_block.push_back(block[i]);
  }
  std::string_view rest(unix_block);
  for (;;) {
    const size_t lf = rest.find('\n');
    // Without a line feed `lf` is npos and substr takes the rest, so a last line with no line end
    // is kept as well. The views point into unix_block, which must not change from here on.
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }

  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A continuation line (say of a DKIM-Signature naming "subject :") starts no field.
    if (!lines[i].empty() && isWSP(lines[i].front())) continue;
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos ||
        !EqualFold(TrimSpace(lines[i].substr(0, colon)), "subject"))
      continue;
    std::string value(lines[i].substr(colon + 1));
    // Continuation lines are appended with their own leading blanks, which keeps the words apart:
    // "Subject: a" and " b" give "a b". Advancing `i` here keeps the outer loop from visiting them
    // again.
    while (i + 1 < lines.size() && !lines[i + 1].empty() && isWSP(lines[i + 1].front()))
      value.append(lines[++i]);
    out.push_back(TrimSpace(value));
  }
  return out;
}

}  // namespace corvane::app
