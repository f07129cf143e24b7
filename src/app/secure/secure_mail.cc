#include "app/secure/secure_mail.h"

#include <re2/re2.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "app/outgoing/gmime_ptr.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/secure/secure_send.h"
#include "base/text.h"
#include "net/encoded_words.h"
#include "protect/email.h"

namespace corvane::app {
namespace {

const RE2& TagPattern() {
  static const RE2 kRe("(?i)^\\s*\\[(secure|beveiligd|vertrouwelijk|confidential)\\]\\s*");
  return kRe;
}

// Invalid UTF-8 sequences replaced by `with`, one replacement per ill-formed byte run.
std::string ReplaceInvalid(std::string_view s, std::string_view with) {
  std::string out;
  const std::u32string cps = ToUTF32(RepairUTF8(s));
  for (char32_t c : cps) {
    if (c == 0xFFFD) {
      out.append(with);
    } else {
      AppendUTF8(out, c);
    }
  }
  return out;
}

// An encoded word whose charset the header decoder does not know makes the whole decoding fail.
bool HasForeignCharset(std::string_view value) {
  static const RE2 kWord("=\\?([^?*]*)(?:\\*[^?]*)?\\?[bBqQ]\\?");
  re2::StringPiece in(value.data(), value.size());
  std::string charset;
  while (RE2::FindAndConsume(&in, kWord, &charset)) {
    const std::string c = ASCIILower(charset);
    if (c != "utf-8" && c != "iso-8859-1" && c != "us-ascii") return true;
  }
  return false;
}

// RFC 2047 decoding of a header value; the loose form with `bad` for invalid UTF-8 otherwise.
std::string DecodeHeader(std::string_view value, std::string_view bad) {
  if (!HasForeignCharset(value)) {
    // The decoder repairs ill-formed bytes with U+FFFD itself; a repaired result counts as
    // invalid UTF-8.
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string decoded = net::DecodeEnvelopeSubject(value);
    if (decoded.find(kReplacement) == std::string::npos ||
        value.find(kReplacement) != std::string_view::npos)
      return decoded;
  }
  return ReplaceInvalid(LooseDecode(value), bad);
}

Result<std::vector<std::string>> AddressLine(const HeaderMap& headers, const char* name) {
  std::vector<std::string> out;
  const std::string* value = headers.Find(name);
  if (value == nullptr || TrimSpace(*value).empty()) return out;
  out = MailboxAddresses(*value);
  if (out.empty() && value->find('@') != std::string::npos)
    return Error(std::string("the ") + name + " line could not be read");
  return out;
}

// ---- the multipart walk ----

struct Leaf {
  HeaderMap headers;
  std::string type;
  HeaderParams params;
  PartContent content;
  std::vector<int> alternatives;  // the numbers of the multipart/alternative containers around it
};

struct Walker {
  std::vector<Leaf> leaves;
  int alternatives = 0;

  Status walk(std::string_view body, const MediaType& type, int depth, std::vector<int> around) {
    const std::string boundary = type.params.Get("boundary");
    if (boundary.empty() || depth >= kMaxMultipartDepth) return Error(kSecureTooComplex);
    if (type.type == "multipart/alternative") around.push_back(++alternatives);
    MultipartReader reader(body, boundary);
    while (true) {
      auto next = reader.Next();
      if (!next) return Error(kSecurePartUnreadable);
      if (!*next) return Ok();
      MIMEPart& part = **next;
      if (part.raw.size() > kSecureMaxPartBytes) return Error(kSecureFilesTooLarge);
      MediaType mt;
      mt.type = "text/plain";
      if (const std::string* ct = part.headers.Find("Content-Type")) {
        if (auto parsed = ParseMediaType(*ct)) mt = std::move(*parsed);
      }
      if (mt.type.starts_with("multipart/")) {
        if (auto st = walk(part.raw, mt, depth + 1, around); !st) return st;
        continue;
      }
      auto content = ReadPartContent(part);
      if (!content) return Error(kSecurePartUnreadable);
      leaves.push_back(Leaf{std::move(part.headers), mt.type, std::move(mt.params),
                            std::move(*content), around});
    }
  }
};

bool IsAttachment(const HeaderMap& headers) {
  const std::string* cd = headers.Find("Content-Disposition");
  if (cd == nullptr) return false;
  auto d = ParseDisposition(*cd);
  return d && d->disposition == "attachment";
}

std::string NameOf(const Leaf& l) {
  std::string name;
  if (const std::string* cd = l.headers.Find("Content-Disposition")) {
    if (auto d = ParseDisposition(*cd)) name = d->params.Get("filename");
  }
  if (name.empty()) name = l.params.Get("name");
  return DecodeHeader(name, "_");
}

// ---- the platform's media-type table ----

const std::map<std::string, std::string>& MIMETypesTable() {
  static const std::map<std::string, std::string>* table = [] {
    auto* t = new std::map<std::string, std::string>;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type >> ext)) continue;
      t->emplace(ASCIILower(type), "." + ext);  // the first line and extension listed win
    }
    // Without a platform table, the types mail carries most.
    for (auto [type, ext] : std::initializer_list<std::pair<const char*, const char*>>{
             {"application/pdf", ".pdf"}, {"image/png", ".png"}, {"image/jpeg", ".jpg"},
             {"image/gif", ".gif"}, {"application/zip", ".zip"}, {"text/csv", ".csv"},
             {"text/calendar", ".ics"}, {"application/json", ".json"}})
      t->emplace(type, ext);
    return t;
  }();
  return *table;
}

}  // namespace

// ---- subject ----

std::pair<std::string, bool> SecureTag(std::string_view subject) {
  re2::StringPiece in(subject.data(), subject.size());
  if (RE2::Consume(&in, TagPattern()))
    return {TrimSpace(std::string_view(in.data(), in.size())), true};
  return {std::string(subject), false};
}

bool SecureRequested(std::string_view message) {
  for (const std::string& raw : RawSubjects(message)) {
    if (SecureTag(raw).second || SecureTag(LooseDecode(raw)).second) return true;
  }
  return false;
}

std::string SecureSubject(std::string_view message) {
  const std::vector<std::string> subjects = RawSubjects(message);
  if (subjects.empty()) return "";
  const std::string* chosen = &subjects.front();
  for (const auto& s : subjects) {
    if (SecureTag(LooseDecode(s)).second) {
      chosen = &s;
      break;
    }
  }
  return SecureTag(DecodeHeader(*chosen, "\xEF\xBF\xBD")).first;
}

// ---- attachments ----

std::string ExtensionFor(std::string_view media_type) {
  const std::string t = ASCIILower(media_type);
  if (t == "text/plain") return ".txt";
  if (t == "text/html") return ".html";
  if (t == "message/rfc822") return ".eml";
  const auto& table = MIMETypesTable();
  auto it = table.find(t);
  return it == table.end() ? ".bin" : it->second;
}

Result<std::vector<protect::SecureAttachment>> AttachmentsOf(std::string_view message) {
  std::vector<protect::SecureAttachment> out;
  MessageParts parts = SplitMessage(message);
  const std::string* ct = parts.headers.Find("Content-Type");
  if (ct == nullptr) return out;
  auto type = ParseMediaType(*ct);
  if (!type || !type->type.starts_with("multipart/")) return out;
  Walker w;
  if (auto st = w.walk(parts.body, *type, 0, {}); !st) return st.error();

  const Leaf* body = nullptr;
  for (const Leaf& l : w.leaves) {
    if (l.type == "text/plain" && !IsAttachment(l.headers)) {
      body = &l;
      break;
    }
  }
  const std::set<int> body_alts =
      body ? std::set<int>(body->alternatives.begin(), body->alternatives.end()) : std::set<int>();
  size_t total = 0;
  for (size_t i = 0; i < w.leaves.size(); ++i) {
    const Leaf& l = w.leaves[i];
    if (&l == body) continue;
    if (l.type.starts_with("text/") && !IsAttachment(l.headers) &&
        std::any_of(l.alternatives.begin(), l.alternatives.end(),
                    [&](int a) { return body_alts.count(a) != 0; }))
      continue;  // another rendering of the text
    protect::SecureAttachment a;
    a.name = NameOf(l);
    if (a.name.empty()) a.name = "part-" + std::to_string(i + 1) + ExtensionFor(l.type);
    a.data = ToBytes(DecodeTransfer(l.content.encoding, l.content.data()));
    a.type = l.type;
    total += a.data.size();
    if (total > kSecureMaxAttachmentBytes) return Error(kSecureFilesTooLarge);
    if (out.size() == protect::kSecureMaxFiles)
      return Error("a secure link can carry at most " + std::to_string(protect::kSecureMaxFiles) +
                   " files");
    out.push_back(std::move(a));
  }
  return out;
}

// ---- the replacement message ----

namespace internal {

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string FoldHeaderLine(std::string_view line) {
  constexpr size_t kMaxLine = 998;  // RFC 5322 section 2.1.1
  std::string out;
  while (line.size() > kMaxLine) {
    // The last space that keeps this line within the limit, with some of the value before it.
    const size_t colon = line.find(':');
    const size_t first = out.empty() ? (colon == std::string_view::npos ? 0 : colon + 2) : 1;
    const size_t at = line.substr(0, kMaxLine + 1).find_last_of(" \t");
    if (at == std::string_view::npos || at < first) break;  // nowhere to fold
    out.append(line.substr(0, at)).append("\r\n");
    line.remove_prefix(at);
  }
  out.append(line);
  return out;
}

std::string QEncodeSubject(std::string_view s) {
  bool needs = false;
  for (unsigned char b : s)
    if ((b < ' ' || b > '~') && b != '\t') needs = true;
  if (!needs) return std::string(s);
  constexpr std::string_view kOpen = "=?utf-8?q?";
  constexpr size_t kMaxWord = 75;
  std::string out, word;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += std::string(kOpen) + word + "?=";
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    // One whole UTF-8 sequence at a time, so no encoded word splits a character.
    size_t n = 1;
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    if (lead >= 0xF0) n = 4;
    else if (lead >= 0xE0) n = 3;
    else if (lead >= 0xC0) n = 2;
    n = std::min(n, s.size() - i);
    std::string enc;
    for (size_t j = i; j < i + n; ++j) {
      const unsigned char b = static_cast<unsigned char>(s[j]);
      if (b == ' ') {
        enc += '_';
      } else if (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_') {
        enc += static_cast<char>(b);
      } else {
        static const char kHex[] = "0123456789ABCDEF";
        enc += '=';
        enc += kHex[b >> 4];
        enc += kHex[b & 15];
      }
    }
    if (!word.empty() && kOpen.size() + word.size() + enc.size() + 2 > kMaxWord) flush();
    word += enc;
    i += n;
  }
  flush();
  return out;
}

}  // namespace internal

Result<std::string> SecureRaw(const App& app, std::string_view message,
                              const std::vector<std::string>& recipients) {
  auto header = ParseHeaderBlock(message);
  if (!header || header->first.empty())
    return Error("the message could not be read: its header is not readable");
  const HeaderMap& headers = header->first;
  const std::string subject = SecureSubject(message);
  const std::string body = ReadableText(message);
  if (TrimSpace(body).empty()) return Error(kSecureNoText);
  auto files = AttachmentsOf(message);
  if (!files) return files.error();
  auto to = AddressLine(headers, "To");
  if (!to) return to.error();
  auto cc = AddressLine(headers, "Cc");
  if (!cc) return cc.error();

  std::set<std::string> listed;
  for (const auto& a : *to) listed.insert(protect::NormalizeEmail(a));
  for (const auto& a : *cc) listed.insert(protect::NormalizeEmail(a));
  std::vector<std::string> bcc;
  for (const auto& r : recipients) {
    std::string a = AddressOnly(r);
    if (a.empty() || listed.count(protect::NormalizeEmail(a)) != 0) continue;
    bcc.push_back(std::move(a));
  }

  SecureSendRequest req;
  req.to = std::move(*to);
  req.cc = std::move(*cc);
  req.bcc = std::move(bcc);
  req.subject = subject;
  req.body = body;
  req.attachments = std::move(*files);
  auto sent = SendSecure(app, req);
  if (!sent) return sent.error();

  static const std::set<std::string> kDropped = {"bcc", "subject", "content-type", "mime-version",
                                                 "content-transfer-encoding"};
  std::string out;
  for (const auto& f : headers.Fields()) {
    if (kDropped.count(ASCIILower(f.name)) != 0) continue;
    out +=
        internal::FoldHeaderLine(internal::CanonicalHeaderName(f.name) + ": " + f.value) + "\r\n";
  }
  out += internal::FoldHeaderLine("Subject: " + internal::QEncodeSubject(subject)) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  for (char c : sent->notice) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace corvane::app
