#include "net/imap_parser.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/text.h"
#include "net/encoded_words.h"

namespace corvane::net {
namespace {

constexpr size_t kMaxDepth = 32;
constexpr size_t kLiteralReserve = 1u << 20;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string UpperCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

Error Malformed(std::string_view what) {
  return Error(ErrorKind::kMalformed, std::string(kIMAPMalformed) + " answer (" + std::string(what) + ")");
}

// Reads tokens off a response's text with a cursor; literals are taken in order.
class Tokenizer {
 public:
  Tokenizer(std::string_view text, size_t literal_count)
      : s_(text), literal_count_(literal_count) {}

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  void SkipSpaces() {
    while (!AtEnd() && s_[pos_] == ' ') ++pos_;
  }
  std::string_view Rest() {
    std::string_view r = s_.substr(std::min(pos_, s_.size()));
    pos_ = s_.size();
    return r;
  }
  // Up to the next space (or the end), nothing consumed past it.
  std::string_view Word() {
    size_t start = pos_;
    while (!AtEnd() && s_[pos_] != ' ') ++pos_;
    return s_.substr(start, pos_ - start);
  }
  size_t literals_used() const { return next_literal_; }

  Result<IMAPItem> Item(size_t depth) {
    if (depth > kMaxDepth) return Malformed("lists nested too deeply");
    if (AtEnd()) return Malformed("a value is missing");
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      IMAPItem list;
      list.kind = IMAPItem::Kind::kList;
      for (;;) {
        SkipSpaces();
        if (AtEnd()) return Malformed("a list is not closed");
        if (s_[pos_] == ')') {
          ++pos_;
          return list;
        }
        auto item = Item(depth + 1);
        if (!item) return item.error();
        list.list.push_back(std::move(*item));
      }
    }
    if (c == '"') return quoted();
    if (c == '{') return literal();
    return atom();
  }

 private:
  Result<IMAPItem> quoted() {
    ++pos_;
    IMAPItem item;
    item.kind = IMAPItem::Kind::kString;
    while (!AtEnd()) {
      char c = s_[pos_++];
      if (c == '"') return item;
      if (c == '\\') {
        if (AtEnd()) break;
        c = s_[pos_++];
      }
      item.text.push_back(c);
    }
    return Malformed("a quoted string is not closed");
  }

  Result<IMAPItem> literal() {
    size_t close = s_.find('}', pos_);
    if (close == std::string_view::npos) return Malformed("a literal size is not closed");
    pos_ = close + 1;
    if (next_literal_ >= literal_count_) return Malformed("a literal is missing");
    IMAPItem item;
    item.kind = IMAPItem::Kind::kString;
    item.literal = static_cast<int>(next_literal_++);
    return item;
  }

  Result<IMAPItem> atom() {
    size_t start = pos_;
    int brackets = 0;
    while (!AtEnd()) {
      char c = s_[pos_];
      if (brackets > 0) {
        if (c == '[') ++brackets;
        if (c == ']') --brackets;
        ++pos_;
        continue;
      }
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' ||
          static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        break;
      }
      if (c == '[') ++brackets;
      ++pos_;
    }
    if (brackets > 0) return Malformed("a bracket is not closed");
    if (pos_ == start) return Malformed("unexpected character");
    IMAPItem item;
    item.text = std::string(s_.substr(start, pos_ - start));
    if (item.text.size() == 3 && UpperCopy(item.text) == "NIL") {
      item.kind = IMAPItem::Kind::kNil;
      item.text.clear();
      return item;
    }
    if (item.text.size() <= 19 &&
        std::all_of(item.text.begin(), item.text.end(), [](char d) { return IsASCIIDigit(d); })) {
      item.kind = IMAPItem::Kind::kNumber;
      item.number = std::stoull(item.text);
      return item;
    }
    item.kind = IMAPItem::Kind::kAtom;
    return item;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t literal_count_;
  size_t next_literal_ = 0;
};

bool IsStatus(std::string_view upper_word) {
  return upper_word == "OK" || upper_word == "NO" || upper_word == "BAD" || upper_word == "BYE" ||
         upper_word == "PREAUTH";
}

// "[CODE ...] text" or "text" after a status word.
Status StatusRest(Tokenizer& t, IMAPResponse& r) {
  t.SkipSpaces();
  std::string_view rest = t.Rest();
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Malformed("a response code is not closed");
    r.code = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  r.text = std::string(rest);
  return Ok();
}

Result<std::string> Nstring(const IMAPResponse& r, const IMAPItem& item) {
  if (item.kind == IMAPItem::Kind::kNil) return std::string();
  if (item.kind == IMAPItem::Kind::kString) return std::string(r.Str(item));
  // Some servers send short values as atoms; accept them as text.
  if (item.kind == IMAPItem::Kind::kAtom || item.kind == IMAPItem::Kind::kNumber) return item.text;
  return Malformed("an envelope field is not a string");
}

Result<IMAPEnvelope> Envelope(const IMAPResponse& r, const IMAPItem& item) {
  const Error bad(ErrorKind::kMalformed, "the mail server sent a malformed envelope");
  if (item.kind != IMAPItem::Kind::kList || item.list.size() < 10) return bad;
  IMAPEnvelope env;
  auto subject = Nstring(r, item.list[1]);
  if (!subject) return bad;
  env.subject = DecodeEnvelopeSubject(*subject);
  const IMAPItem& from = item.list[2];
  if (from.kind == IMAPItem::Kind::kNil) return env;
  if (from.kind != IMAPItem::Kind::kList) return bad;
  for (const IMAPItem& a : from.list) {
    if (a.kind != IMAPItem::Kind::kList || a.list.size() != 4) return bad;
    auto name = Nstring(r, a.list[0]);
    auto mailbox = Nstring(r, a.list[2]);
    auto host = Nstring(r, a.list[3]);
    if (!name || !mailbox || !host) return bad;
    env.from.push_back({std::move(*name), std::move(*mailbox), std::move(*host)});
  }
  return env;
}

}  // namespace

Result<size_t> IMAPResponseAssembler::Feed(std::string_view in) {
  size_t used = 0;
  while (used < in.size() && !ready_) {
    std::string_view rest = in.substr(used);
    if (in_literal_) {
      size_t n = std::min(literal_left_, rest.size());
      cur_.literals.back().append(rest.data(), n);
      literal_left_ -= n;
      held_ += n;
      used += n;
      if (literal_left_ == 0) in_literal_ = false;
      continue;
    }
    size_t nl = rest.find('\n');
    size_t n = nl == std::string_view::npos ? rest.size() : nl;
    if (cur_.text.size() + n > limits_.max_text) return Error(ErrorKind::kTooLarge, kIMAPTooLong);
    cur_.text.append(rest.data(), n);
    held_ += n;
    used += n;
    if (nl != std::string_view::npos) {
      ++used;
      if (auto st = EndOfLine(); !st) return st.error();
    }
  }
  return used;
}

Status IMAPResponseAssembler::EndOfLine() {
  std::string& t = cur_.text;
  if (!t.empty() && t.back() == '\r') {
    t.pop_back();
    --held_;
  }
  // A line ending in "{N}" or "{N+}" announces N bytes of literal.
  if (t.empty() || t.back() != '}') {
    ready_ = true;
    return Ok();
  }
  size_t open = t.rfind('{');
  if (open == std::string::npos) {
    ready_ = true;
    return Ok();
  }
  std::string_view digits(t.data() + open + 1, t.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsASCIIDigit)) {
    ready_ = true;  // not a literal: "{" and "}" inside ordinary text
    return Ok();
  }
  if (digits.size() > 10) return Error(ErrorKind::kTooLarge, kIMAPTooLong);
  uint64_t size = std::stoull(std::string(digits));
  if (size > limits_.max_literals - literal_total_) return Error(ErrorKind::kTooLarge, kIMAPTooLong);
  if (cur_.literals.size() >= limits_.max_literal_count) return Error(ErrorKind::kTooLarge, kIMAPTooLong);
  literal_total_ += size;
  cur_.literal_at.push_back(t.size());
  cur_.literals.emplace_back();
  cur_.literals.back().reserve(std::min<size_t>(size, kLiteralReserve));
  literal_left_ = size;
  in_literal_ = size > 0;
  return Ok();
}

IMAPRawResponse IMAPResponseAssembler::Take() {
  IMAPRawResponse out = std::move(cur_);
  cur_ = {};
  ready_ = false;
  literal_total_ = 0;
  held_ = 0;
  return out;
}

void AppendIMAPWire(const IMAPRawResponse& raw, std::string& out) {
  size_t size = raw.text.size() + 2;
  for (const auto& l : raw.literals) size += l.size() + 2;
  // Growing geometrically: responses are appended one after another into one buffer.
  if (out.capacity() < out.size() + size) out.reserve(std::max(out.size() + size, 2 * out.capacity()));
  size_t from = 0;
  for (size_t i = 0; i < raw.literals.size() && i < raw.literal_at.size(); ++i) {
    const size_t at = std::min(std::max(raw.literal_at[i], from), raw.text.size());
    out.append(raw.text, from, at - from);
    out += "\r\n";
    out += raw.literals[i];
    from = at;
  }
  out.append(raw.text, from, std::string::npos);
  out += "\r\n";
}

bool IMAPItem::IsAtom(std::string_view upper_name) const {
  if (kind != Kind::kAtom || text.size() != upper_name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Upper(text[i]) != upper_name[i]) return false;
  }
  return true;
}

std::string_view IMAPResponse::Str(const IMAPItem& item) const {
  if (item.kind != IMAPItem::Kind::kString) return {};
  if (item.literal >= 0) return literals[item.literal];
  return item.text;
}

std::string IMAPResponse::TakeStr(IMAPItem& item) {
  if (item.kind != IMAPItem::Kind::kString) return {};
  if (item.literal >= 0) return std::move(literals[item.literal]);
  return std::move(item.text);
}

Result<IMAPResponse> ParseIMAPResponse(IMAPRawResponse raw) {
  IMAPResponse r;
  r.literals = std::move(raw.literals);
  Tokenizer t(raw.text, r.literals.size());
  if (t.AtEnd()) return Malformed("an empty line");
  if (t.Peek() == '+') {
    r.kind = IMAPResponse::Kind::kContinuation;
    t.Word();
    if (auto st = StatusRest(t, r); !st) return st.error();
    return r;
  }
  std::string_view tag = t.Word();
  if (tag == "*") {
    r.kind = IMAPResponse::Kind::kUntagged;
    t.SkipSpaces();
    std::string_view first = t.Word();
    if (!first.empty() && std::all_of(first.begin(), first.end(), IsASCIIDigit)) {
      if (first.size() > 10) return Malformed("a message number is too large");
      r.number = std::stoull(std::string(first));
      t.SkipSpaces();
      first = t.Word();
    }
    if (first.empty()) return Malformed("an untagged answer without a name");
    r.name = UpperCopy(first);
    if (!r.number && IsStatus(r.name)) {
      r.status = r.name;
      if (auto st = StatusRest(t, r); !st) return st.error();
      return r;
    }
    for (;;) {
      t.SkipSpaces();
      if (t.AtEnd()) break;
      auto item = t.Item(0);
      if (!item) return item.error();
      r.items.push_back(std::move(*item));
    }
    if (t.literals_used() != r.literals.size()) return Malformed("a literal out of place");
    return r;
  }
  if (tag.empty()) return Malformed("a line without a tag");
  r.kind = IMAPResponse::Kind::kTagged;
  r.tag = std::string(tag);
  t.SkipSpaces();
  r.status = UpperCopy(t.Word());
  if (r.status != "OK" && r.status != "NO" && r.status != "BAD") {
    return Malformed("a tagged answer without OK, NO or BAD");
  }
  if (auto st = StatusRest(t, r); !st) return st.error();
  return r;
}

Status AppendSequenceSet(std::string_view set, size_t max, std::vector<uint32_t>* out) {
  const Error bad(ErrorKind::kMalformed, "the mail server sent a malformed set of message numbers");
  if (set.empty()) return bad;
  auto number = [&](std::string_view s) -> std::optional<uint32_t> {
    if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), IsASCIIDigit)) {
      return std::nullopt;
    }
    uint64_t v = std::stoull(std::string(s));
    if (v == 0 || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(v);
  };
  size_t start = 0;
  while (start <= set.size()) {
    size_t comma = set.find(',', start);
    if (comma == std::string_view::npos) comma = set.size();
    std::string_view elem = set.substr(start, comma - start);
    size_t colon = elem.find(':');
    auto a = number(elem.substr(0, colon));
    auto b = colon == std::string_view::npos ? a : number(elem.substr(colon + 1));
    if (!a || !b) return bad;
    uint32_t lo = std::min(*a, *b), hi = std::max(*a, *b);
    if (static_cast<uint64_t>(hi) - lo + 1 > max - std::min(max, out->size())) {
      return Error(ErrorKind::kTooLarge, kIMAPTooLong);
    }
    if (*a <= *b) {
      for (uint64_t v = lo; v <= hi; ++v) out->push_back(static_cast<uint32_t>(v));
    } else {
      for (uint64_t v = hi; v >= lo; --v) out->push_back(static_cast<uint32_t>(v));
    }
    start = comma + 1;
  }
  return Ok();
}

Result<std::optional<std::vector<uint32_t>>> SearchResult(const IMAPResponse& r, size_t max) {
  if (r.kind != IMAPResponse::Kind::kUntagged || r.number) return std::nullopt;
  const Error bad(ErrorKind::kMalformed, "the mail server sent a malformed search result");
  std::vector<uint32_t> uids;
  if (r.name == "SEARCH") {
    for (const IMAPItem& item : r.items) {
      // "(MODSEQ n)" follows the numbers when CONDSTORE is on.
      if (item.kind == IMAPItem::Kind::kList) continue;
      if (item.kind != IMAPItem::Kind::kNumber || item.number == 0 ||
          item.number > std::numeric_limits<uint32_t>::max()) {
        return bad;
      }
      if (uids.size() >= max) return Error(ErrorKind::kTooLarge, kIMAPTooLong);
      uids.push_back(static_cast<uint32_t>(item.number));
    }
    return std::optional(std::move(uids));
  }
  if (r.name != "ESEARCH") return std::nullopt;
  size_t i = 0;
  if (i < r.items.size() && r.items[i].kind == IMAPItem::Kind::kList) ++i;  // (TAG "a1")
  if (i < r.items.size() && r.items[i].IsAtom("UID")) ++i;
  for (; i + 1 < r.items.size(); i += 2) {
    if (!r.items[i].IsAtom("ALL")) continue;
    const IMAPItem& v = r.items[i + 1];
    if (v.kind != IMAPItem::Kind::kAtom && v.kind != IMAPItem::Kind::kNumber) return bad;
    if (auto st = AppendSequenceSet(v.text, max, &uids); !st) return st.error();
  }
  return std::optional(std::move(uids));
}

Result<IMAPFetched> ReadFetch(IMAPResponse& r) {
  IMAPFetched f;
  if (r.name != "FETCH" || !r.number || r.items.size() != 1 ||
      r.items[0].kind != IMAPItem::Kind::kList) {
    return Malformed("a FETCH answer without its list");
  }
  auto& items = r.items[0].list;
  if (items.size() % 2 != 0) return Malformed("a FETCH item without its value");
  for (size_t i = 0; i < items.size(); i += 2) {
    IMAPItem& name = items[i];
    IMAPItem& value = items[i + 1];
    if (name.IsAtom("UID")) {
      if (value.kind != IMAPItem::Kind::kNumber || value.number == 0 ||
          value.number > std::numeric_limits<uint32_t>::max()) {
        return Malformed("a UID that is not a number");
      }
      f.uid = static_cast<uint32_t>(value.number);
      f.has_uid = true;
    } else if (name.IsAtom("ENVELOPE")) {
      auto env = Envelope(r, value);
      if (!env) return env.error();
      f.envelope = std::move(*env);
    } else if (name.IsAtom("BODY[]")) {
      if (value.kind == IMAPItem::Kind::kNil) continue;
      if (value.kind != IMAPItem::Kind::kString) return Malformed("a body that is not a string");
      f.body = r.TakeStr(value);
    } else if (name.IsAtom("RFC822.SIZE")) {
      if (value.kind != IMAPItem::Kind::kNumber) return Malformed("a size that is not a number");
      f.size = value.number;
    }
  }
  return f;
}

std::optional<std::string> IMAPQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return std::nullopt;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string ModifiedUTF7(std::string_view utf8) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::u16string run;
  auto flush = [&] {
    if (run.empty()) return;
    out.push_back('&');
    uint32_t bits = 0;
    int nbits = 0;
    for (char16_t u : run) {
      bits = (bits << 16) | u;
      nbits += 16;
      while (nbits >= 6) {
        nbits -= 6;
        out.push_back(kAlphabet[(bits >> nbits) & 0x3f]);
      }
    }
    if (nbits > 0) out.push_back(kAlphabet[(bits << (6 - nbits)) & 0x3f]);
    out.push_back('-');
    run.clear();
  };
  for (char32_t c : ToUTF32(utf8)) {
    if (c >= 0x20 && c <= 0x7e) {
      flush();
      out.push_back(static_cast<char>(c));
      if (c == '&') out.push_back('-');
    } else if (c >= 0x10000) {
      c -= 0x10000;
      run.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
      run.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
    } else {
      run.push_back(static_cast<char16_t>(c));
    }
  }
  flush();
  return out;
}

}  // namespace corvane::net
