#include "protect/secure_reply.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "keywrap/keywrap.h"
#include "mail/envelope.h"
#include "mail/sealed_block.h"
#include "protect/email.h"
#include "protect/extract.h"
#include "protect/hash.h"
#include "protect/record_codec.h"
#include "protect/secure_keys.h"

namespace corvane::protect {
namespace {

constexpr char kNotForYou[] = "protect: this reply is not for your key";
constexpr char kNotReadable[] = "protect: the reply is not readable";
constexpr char kFilesNotReadable[] = "protect: the reply's files are not readable";
constexpr char kFilesMismatch[] = "protect: the reply's files are not the ones its text names";

// Members of an object are exactly the required ones plus any of the optional ones.
bool StrictObject(const json::value& v, std::initializer_list<std::string_view> required,
                  std::initializer_list<std::string_view> optional) {
  if (!v.is_object()) return false;
  const json::object& o = v.as_object();
  for (std::string_view k : required)
    if (!o.contains(k)) return false;
  for (const auto& kv : o) {
    const std::string_view k(kv.key().data(), kv.key().size());
    if (std::find(required.begin(), required.end(), k) == required.end() &&
        std::find(optional.begin(), optional.end(), k) == optional.end())
      return false;
  }
  return true;
}

// A member that must be a string; null when it is not.
const json::string* StrictString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::string_view View(const json::string& s) { return std::string_view(s.data(), s.size()); }

bool IsForbiddenChar(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x202D || c == 0x202E || c == '/' ||
         c == '\\';
}

}  // namespace

// ---- the record ----

Bytes SecureReply::Signable() const {
  internal::Signable s(v == 2 ? kSecureReplyV2Tag : kSecureReplyV1Tag);
  s.Field(thread).Field(from_sealed).Time(ts_nano).Field(ContentHash(iv, ct));
  s.Field(wrap_sender).Field(wrap_link).Field(key_commit).Field(gateway_pub);
  if (v == 2) s.Field(ContentHash(files_iv, files_ct));
  return s.Take();
}

std::string SecureReply::DeriveID() const { return HexEncode(SHA512Trunc({Signable()})); }

Status SecureReply::Verify() const {
  if (v != 1 && v != 2)
    return Error("protect: secure reply version " + std::to_string(v) + " is not supported");
  if (v == 2) {
    if (files_iv.size() != 12 || files_ct.size() < kSecureMinCT || files_ct.size() > kSecureMaxCT)
      return Error("protect: secure reply files out of bounds");
  } else if (!files_iv.empty() || !files_ct.empty()) {
    return Error("protect: malformed secure reply");
  }
  if (!IsLowerHex64(thread) || from_sealed.size() != kReplyFromSealedSize || ts_nano <= 0 ||
      gateway_pub.size() != 32)
    return Error("protect: malformed secure reply");
  if (iv.size() != 12 || ct.size() < kSecureMinCT || ct.size() > kReplyMaxCT)
    return Error("protect: secure reply content out of bounds");
  if (wrap_link.size() != kSecureWrapLinkSize || wrap_sender.size() != kSecureWrapSenderSize ||
      !IsLowerHex64(key_commit))
    return Error("protect: malformed key wraps in secure reply");
  if (DeriveID() != id) return Error("protect: secure reply id does not match its contents");
  if (!crypto::Verify(Signable(), signature, gateway_pub))
    return Error("protect: secure reply signature verification failed");
  return Ok();
}

Status VerifySecureReply(const SecureReply* r) {
  if (r == nullptr) return Error("protect: nil secure reply");
  return r->Verify();
}

template <typename Codec, typename Self>
void SecureReply::Fields(Codec& c, Self& r) {
  using internal::Empty;
  c.Text("id", r.id);
  c.Text("thread", r.thread);
  c.Base64("from_sealed", r.from_sealed);
  c.Time("ts_nano", r.ts_nano);
  c.Base64("iv", r.iv);
  c.Base64("ct", r.ct);
  c.Base64("wrap_sender", r.wrap_sender);
  c.Base64("wrap_link", r.wrap_link);
  c.Text("key_commit", r.key_commit);
  c.Base64("gateway_pub", r.gateway_pub);
  c.Base64("signature", r.signature);
  c.Base64("files_iv", r.files_iv, Empty::kOmit);
  c.Base64("files_ct", r.files_ct, Empty::kOmit);
}

// "v" leads and is a JSON integer, unlike the decimal-string times of the other members.
json::value SecureReply::ToJSON() const {
  internal::Writer w;
  w.object()["v"] = v;
  Fields(w, *this);
  return w.Take();
}

Result<SecureReply> SecureReply::FromJSON(const json::value& v) {
  if (v.is_null()) return Error("protect: nil secure reply");
  if (!v.is_object()) return Error("protect: secure reply must be a JSON object");
  int64_t version = 0;
  if (const json::value* ver = v.as_object().if_contains("v"); ver && !ver->is_null()) {
    if (ver->is_int64()) {
      version = ver->as_int64();
    } else if (ver->is_uint64()) {
      version = -1;
    } else {
      return Error("protect: secure reply member \"v\" must be an integer");
    }
  }
  auto r = internal::ReadRecord<SecureReply>(v, "secure reply");
  if (r) r->v = version;
  return r;
}

// ---- opening ----

Result<std::string> OpenReplyFrom(const SecureReply& r, ByteView scalar, ByteView pub) {
  auto plain = keywrap::Open(AsBytes(kSecureReplyFromTag), r.from_sealed, scalar, pub);
  if (!plain) return Error(kNotForYou);
  if (plain->size() != kReplyFromPlainSize) return Error("protect: malformed reply author");
  size_t n = plain->size();
  while (n > 0 && (*plain)[n - 1] == 0) --n;
  std::string address(AsString(ByteView(plain->data(), n)));
  if (!ValidEmail(address) || NormalizeEmail(address) != address)
    return Error("protect: malformed reply author");
  return address;
}

Result<ReplyContent> OpenReplyAsSender(const SecureReply& r, ByteView scalar, ByteView pub) {
  auto key = keywrap::Open(AsBytes(kSecureReplyWrapTag), r.wrap_sender, scalar, pub);
  if (!key) return Error(kNotForYou);
  auto out = OpenReplyContent(r, *key);
  SecureWipe(*key);
  return out;
}

Result<std::vector<SecureAttachment>> OpenReplyFilesAsSender(const SecureReply& r,
                                                             ByteView scalar, ByteView pub) {
  if (r.v != 2) return std::vector<SecureAttachment>{};
  auto key = keywrap::Open(AsBytes(kSecureReplyWrapTag), r.wrap_sender, scalar, pub);
  if (!key) return Error(kNotForYou);
  auto out = OpenReplyFiles(r, *key);
  SecureWipe(*key);
  return out;
}

Result<ReplyContent> OpenReplyContent(const SecureReply& r, ByteView key) {
  if (KeyCommit(key) != r.key_commit)
    return Error("protect: the reply key does not match its commitment");
  auto plain = keywrap::AESOpen(key, r.iv, r.ct);
  if (!plain) return Error("protect: the reply could not be decrypted");
  auto content = ParseReplyText(*plain);
  SecureWipe(*plain);
  if (!content) return content.error();
  if (r.v == 2) {
    if (!content->files || content->files->count <= 0 ||
        content->files->hash != HexEncode(ContentHash(r.files_iv, r.files_ct)))
      return Error(kFilesMismatch);
  } else if (content->files) {
    return Error("protect: the reply's files were removed");
  }
  return content;
}

Result<Bytes> ReplyFilesKey(ByteView content_key) {
  return crypto::HKDFSHA256(content_key, {}, AsBytes(kSecureReplyFilesTag), 32);
}

Result<std::vector<SecureAttachment>> OpenReplyFiles(const SecureReply& r, ByteView key) {
  if (r.v != 2) return std::vector<SecureAttachment>{};
  auto content = OpenReplyContent(r, key);
  if (!content) return content.error();
  auto files_key = ReplyFilesKey(key);
  if (!files_key) return files_key.error();
  auto plain = keywrap::AESOpen(*files_key, r.files_iv, r.files_ct);
  SecureWipe(*files_key);
  if (!plain) return Error("protect: the reply's files could not be decrypted");
  auto files = ParseReplyFiles(*plain, r.thread);
  if (!files) return files.error();
  if (static_cast<int64_t>(files->size()) != content->files->count) return Error(kFilesMismatch);
  return files;
}

Result<std::vector<SecureAttachment>> ParseReplyFiles(ByteView plain, std::string_view thread) {
  auto parsed = ParseReplyFilesPlain(plain);
  if (!parsed) return parsed.error();
  if (parsed->thread != thread)
    return Error("protect: the reply's files belong to another message");
  if (parsed->files.empty()) return Error(kFilesNotReadable);
  if (auto ok = CheckReplyFiles(parsed->files); !ok) return ok.error();
  return std::move(parsed->files);
}

Status CheckReplyFiles(const std::vector<SecureAttachment>& files) {
  if (files.size() > kReplyMaxFiles)
    return Error("protect: a reply can carry at most " + std::to_string(kReplyMaxFiles) +
                 " files");
  size_t total = 0;
  for (const auto& f : files) {
    if (f.data.empty()) return Error("protect: a reply's file is empty");
    if (f.name.empty()) return Error("protect: a reply's file has no name");
    if (auto ok = CheckReplyFileName(f.name); !ok) return ok.error();
    total += f.data.size();
  }
  if (total > kReplyMaxFileBytes)
    return Error("protect: a reply's files can be at most " + std::to_string(kReplyMaxFileBytes) +
                 " bytes together");
  return Ok();
}

Status CheckReplyFileName(std::string_view name) {
  if (name.size() > kReplyMaxFileName)
    return Error("protect: a reply's file name is longer than " +
                 std::to_string(kReplyMaxFileName) + " bytes");
  if (!ValidUTF8(name) || name == "." || name == "..")
    return Error("protect: a reply's file name is not a name");
  for (char32_t c : ToUTF32(name))
    if (IsForbiddenChar(c))
      return Error("protect: a reply's file name holds a path or a control character");
  return Ok();
}

// ---- strict readers ----

Result<json::value> ParseStrictJSON(std::string_view text) {
  JSONLimits limits;
  limits.max_depth = 32;
  limits.reject_duplicate_keys = true;
  return ParseJSON(text, limits);
}

bool StrictBase64(std::string_view text) {
  static const RE2 kRe("^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$");
  if (text.empty() || !RE2::FullMatch(text, kRe)) return false;
  return Base64Decode(text).ok();  // strict: the bits after the last whole byte are zero
}

Result<ReplyContent> ParseReplyText(ByteView plain) {
  auto v = ParseStrictJSON(AsString(plain));
  if (!v || !StrictObject(*v, {"thread", "from", "text"}, {"files"})) return Error(kNotReadable);
  const json::object& o = v->as_object();
  const json::string* thread = StrictString(o, "thread");
  const json::string* from = StrictString(o, "from");
  const json::string* text = StrictString(o, "text");
  if (!thread || !from || !text || !IsLowerHex64(View(*thread))) return Error(kNotReadable);
  ReplyContent c{std::string(View(*thread)), std::string(View(*from)), std::string(View(*text)),
                 std::nullopt};
  if (const json::value* files = o.if_contains("files")) {
    if (!StrictObject(*files, {"count", "hash"}, {})) return Error(kNotReadable);
    const json::value& count = files->as_object().at("count");
    const json::string* hash = StrictString(files->as_object(), "hash");
    // A JSON integer literal in 1..20; fractions and exponents parse as doubles and fail here.
    int64_t n = 0;
    if (count.is_int64()) {
      n = count.as_int64();
    } else {
      return Error(kNotReadable);
    }
    if (n < 1 || n > static_cast<int64_t>(kReplyMaxFiles) || !hash || !IsLowerHex64(View(*hash)))
      return Error(kNotReadable);
    c.files = ReplyFilesCommit{n, std::string(View(*hash))};
  }
  return c;
}

Result<ReplyFiles> ParseReplyFilesPlain(ByteView plain) {
  auto v = ParseStrictJSON(AsString(plain));
  if (!v || !StrictObject(*v, {"thread", "files"}, {})) return Error(kFilesNotReadable);
  const json::object& o = v->as_object();
  const json::string* thread = StrictString(o, "thread");
  const json::value& files = o.at("files");
  if (!thread || !IsLowerHex64(View(*thread)) || !files.is_array() || files.as_array().empty() ||
      files.as_array().size() > kReplyMaxFiles)
    return Error(kFilesNotReadable);
  ReplyFiles out;
  out.thread = std::string(View(*thread));
  for (const json::value& e : files.as_array()) {
    if (!StrictObject(e, {"name", "data"}, {"type"})) return Error(kFilesNotReadable);
    const json::object& f = e.as_object();
    const json::string* name = StrictString(f, "name");
    const json::string* data = StrictString(f, "data");
    if (!name || name->empty() || !data || !StrictBase64(View(*data)))
      return Error(kFilesNotReadable);
    SecureAttachment a;
    a.name = std::string(View(*name));
    if (f.contains("type")) {
      const json::string* type = StrictString(f, "type");
      if (!type) return Error(kFilesNotReadable);
      a.type = std::string(View(*type));
    }
    a.data = std::move(*Base64Decode(View(*data)));
    out.files.push_back(std::move(a));
  }
  return out;
}

// ---- the reply notice ----

bool ReplyMatchesEnvelope(const SecureReply& r, std::string_view envelope,
                          std::string_view address) {
  auto block = mail::ParseSealedBlock(envelope);
  if (!block) return false;
  auto wrap = block->WrapFor(address);
  if (!wrap) return false;
  // Evaluate all three so the time taken does not say which part differed.
  const bool iv = ConstantTimeEqual(block->iv, r.iv);
  const bool ct = ConstantTimeEqual(block->ct, r.ct);
  const bool w = ConstantTimeEqual(*wrap, r.wrap_sender);
  return iv & ct & w;
}

std::string CanonicalMail(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      s.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s.push_back(text[i]);
    }
  }
  // Trailing spaces, tabs and U+00A0 (C2 A0) of each line.
  std::string lines;
  lines.reserve(s.size());
  size_t start = 0;
  while (true) {
    size_t lf = s.find('\n', start);
    size_t end = lf == std::string::npos ? s.size() : lf;
    size_t e = end;
    while (e > start) {
      if (s[e - 1] == ' ' || s[e - 1] == '\t') {
        --e;
      } else if (e - start >= 2 && static_cast<unsigned char>(s[e - 2]) == 0xC2 &&
                 static_cast<unsigned char>(s[e - 1]) == 0xA0) {
        e -= 2;
      } else {
        break;
      }
    }
    lines.append(s, start, e - start);
    if (lf == std::string::npos) break;
    lines.push_back('\n');
    start = lf + 1;
  }
  std::string out;
  out.reserve(lines.size());
  size_t run = 0;
  for (char c : lines) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out.push_back(c);
  }
  return TrimSpace(out);
}

std::string ReplyMailBody(std::string_view envelope, std::string_view id) {
  std::string out;
  out += "Someone you sent a Corvane secure link to has replied.\n\n";
  out += "Corvane opens the reply below: it is encrypted for your key, so your mail provider "
         "cannot read it.\n\n";
  out += kArmorBegin;
  out += "\n";
  mail::AppendEnvelopeLines(out, envelope, {mail::kArmorLineChars, "\n"});
  out += "\n";
  out += kArmorEnd;
  out += "\n\n--\n";
  out += kReplyMarker;
  out += id;
  out += "\n";
  return out;
}

bool IsReplyMail(std::string_view mail, std::string_view id) {
  auto envelope = ExtractEncrypted(mail);
  if (!envelope || envelope->empty()) return false;
  // How the envelope is broken into lines is not the gateway's text: a mail server may have
  // folded its lines. The block is compared with its envelope in the gateway's lines.
  const size_t begin = mail.find(kArmorBegin) + kArmorBegin.size();
  const size_t end = mail.find(kArmorEnd, begin);
  std::string relined(mail.substr(0, begin));
  relined += "\n";
  mail::AppendEnvelopeLines(relined, *envelope, {mail::kArmorLineChars, "\n"});
  relined += "\n";
  relined += mail.substr(end);
  return CanonicalMail(relined) == CanonicalMail(ReplyMailBody(*envelope, id));
}

std::optional<std::string> ExtractReplyID(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string line = TrimSpace(text.substr(start, lf - start));
    if (std::string_view(line).starts_with(kReplyMarker)) {
      std::string_view rest = std::string_view(line).substr(kReplyMarker.size());
      if (IsLowerHex64(rest)) return std::string(rest);
    }
    start = lf + 1;
  }
  return std::nullopt;
}

}  // namespace corvane::protect
