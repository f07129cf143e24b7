#include "protect/attestation.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/text.h"
#include "protect/email.h"
#include "protect/hash.h"
#include "protect/record_codec.h"

namespace corvane::protect {
namespace {

constexpr size_t kHashHexSize = 64;
constexpr size_t kTruncate = 32;

// Reply and forward prefixes, walked in this order on every pass.
constexpr std::string_view kSubjectPrefixes[] = {"re:",  "re :", "fwd:", "fw:", "fwd :", "antw:",
                                                 "aw:",  "vs:",  "sv:",  "tr:", "rif:"};

// Builds signable bytes: a raw tag, then fields in order. Kept here rather than the shared
// builder because the v3 form needs a bare u32 count.
class Signable {
 public:
  explicit Signable(std::string_view tag) { out_.insert(out_.end(), tag.begin(), tag.end()); }
  void Text(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void Time(int64_t ts) {
    uint64_t v = static_cast<uint64_t>(ts);  // two's complement
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void Flag(bool b) { out_.push_back(b ? 1 : 0); }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Hex of the first 32 bytes of H(data).
std::string TruncatedHex(const crypto::Hasher& hasher, ByteView data) {
  Bytes d = hasher.Hash(data);
  if (d.size() > kTruncate) d.resize(kTruncate);
  return HexEncode(d);
}

std::string TrimLower(std::string_view s) { return ToLowerSimple(TrimSpace(s)); }

bool IsHex64(std::string_view s) { return IsHexOfSize(s, kHashHexSize); }

// The patterns are ASCII and matched byte by byte (Latin-1), so any byte that is not ASCII white
// space, valid UTF-8 or not, counts as a non-space character and nothing is skipped.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& SignatureBlockPattern() {
  static const RE2* re = [] {
    const std::string prefix = RE2::QuoteMeta(kSignaturePrefix);
    return new RE2("(?m)\\n*^[ \\t]*--[ \\t]*\\n[ \\t]*" + prefix + "\\S+[ \\t]*$|(?m)^[ \\t]*" +
                       prefix + "\\S+[ \\t]*$",
                   ByteOptions());
  }();
  return *re;
}

// Replaces every run of spaces and tabs with one space.
std::string CollapseBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!blank) out.push_back(' ');
      blank = true;
    } else {
      out.push_back(c);
      blank = false;
    }
  }
  return out;
}

bool IsSpaceCodePoint(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The length of the Unicode white space that `s` begins with (an ill-formed sequence ends it).
// ICU indexes with int32_t; message texts stay far below 2 GiB.
size_t LeadingSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !IsSpaceCodePoint(c)) break;
    begin = i;
  }
  return static_cast<size_t>(begin);
}

// The length of `s` without the Unicode white space it ends with (an ill-formed sequence ends
// that too).
size_t WithoutTrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80 && !IsSpaceCodePoint(last)) return s.size();
  const size_t skip = s.size() > static_cast<size_t>(INT32_MAX) ? s.size() - INT32_MAX : 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + skip);
  int32_t end = static_cast<int32_t>(s.size() - skip);
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !IsSpaceCodePoint(c)) break;
    end = i;
  }
  return skip + static_cast<size_t>(end);
}

// Takes the canonical form in pieces, in order, and hands it on trimmed of Unicode white space at
// both ends, in large pieces. A piece is either a run of the text's own bytes or one space or
// LF written in place of others, so every piece begins and ends next to ASCII in the whole: each
// can be trimmed on its own exactly as the whole would be. Only the white space at the end of what
// came so far is held back (it goes if nothing else follows), and what is held is copied once.
class TrimmedWriter {
 public:
  explicit TrimmedWriter(const std::function<void(std::string_view)>& out) : out_(out) {}

  void Put(std::string_view piece) {
    if (!started_) {
      piece.remove_prefix(LeadingSpace(piece));
      if (piece.empty()) return;
      started_ = true;
    }
    const size_t keep = WithoutTrailingSpace(piece);
    if (keep == 0) {  // white space only: it stays only if something follows
      held_.append(piece);
      return;
    }
    if (piece.size() >= kDirect) {  // long: handed on where it lies
      if (!held_.empty()) out_(held_);
      out_(piece.substr(0, keep));
      held_.assign(piece.substr(keep));
      safe_ = 0;
      return;
    }
    held_.append(piece);
    safe_ = held_.size() - (piece.size() - keep);
    if (safe_ >= kBatch) {
      out_(std::string_view(held_).substr(0, safe_));
      held_.erase(0, safe_);
      safe_ = 0;
    }
  }

  void Finish() {
    if (safe_ > 0) out_(std::string_view(held_).substr(0, safe_));
    held_.clear();
    safe_ = 0;
  }

 private:
  static constexpr size_t kDirect = 4096;
  static constexpr size_t kBatch = 64 * 1024;
  const std::function<void(std::string_view)>& out_;
  std::string held_;   // written, not yet handed on
  size_t safe_ = 0;    // held_[0, safe_) ends with a code point that is not white space
  bool started_ = false;
};

bool IsLineSpecial(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsBlankOrBreak(const char* p, const char* end) { return p == end || IsLineSpecial(*p); }

// The first byte at or after p that the canonical form may change (a tab, CR or LF, or a space
// that another space, tab or line end follows), or end. A lone space between words stays as it
// is, so prose is passed over a line at a time rather than a word at a time.
const char* FindSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'),
                cr = _mm_set1_epi8('\r');
  auto specials = [&](const __m128i x) {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, space), _mm_cmpeq_epi8(x, tab)),
                        _mm_or_si128(_mm_cmpeq_epi8(x, lf), _mm_cmpeq_epi8(x, cr)));
  };
  while (end - p > 16) {  // the byte after the 16 is read too
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i is_space = _mm_cmpeq_epi8(x, space);
    // Any special byte but a space, or a space before a special byte.
    const __m128i hit = _mm_or_si128(_mm_andnot_si128(is_space, specials(x)),
                                     _mm_and_si128(is_space, specials(next)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p == ' ' ? IsBlankOrBreak(p + 1, end) : IsLineSpecial(*p)) return p;
  }
  return p;
}

// The first CR or LF at or after p, or end.
const char* FindLineEnd(const char* p, const char* end) {
  const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
  const char* stop = lf ? static_cast<const char*>(lf) : end;
  const void* cr = std::memchr(p, '\r', static_cast<size_t>(stop - p));
  return cr ? static_cast<const char*>(cr) : stop;
}

// The canonical form of `text` without its footer, line by line in one pass, none of which moves
// a line end:
//   CR LF is LF, a CR alone is LF;
//   the content of a line that begins with ">" goes ("(?m)^>.*$"), its line end stays;
//   runs of spaces and tabs become one space, trailing ones go;
//   runs of three or more LF become two ("\n{3,}").
// Bytes that stay as they are go to `w` as runs of the text itself.
// `lfs` and `line_start` carry over from the text before, when it is written in pieces that end
// with an LF.
void WriteLines(std::string_view text, TrimmedWriter& w, int& lfs, bool& line_start) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // text[run, p) is written as it stands
  auto flush = [&](const char* upto) {
    if (upto > run) w.Put(std::string_view(run, static_cast<size_t>(upto - run)));
  };
  while (p < end) {
    if (line_start) {
      line_start = false;
      if (*p == '>') {
        flush(p);
        p = FindLineEnd(p, end);
        run = p;
        continue;
      }
    }
    const char* q = FindSpecial(p, end);
    if (q > p) {
      lfs = 0;
      p = q;
      if (p == end) break;
    }
    const char c = *p;
    if (c == '\n') {
      if (lfs < 2) {
        ++lfs;
        ++p;
      } else {
        flush(p);
        run = ++p;
      }
      line_start = true;
    } else if (c == '\r') {
      flush(p);
      run = ++p;
      if (p < end && *p == '\n') continue;  // the LF ends the line
      if (lfs < 2) {
        w.Put("\n");
        ++lfs;
      }
      line_start = true;
    } else {  // a run of spaces and tabs
      const char* blank = p;
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      const bool word_follows = p < end && *p != '\n' && *p != '\r';
      if (word_follows && p - blank == 1 && *blank == ' ') continue;  // stands as it is
      flush(blank);
      if (word_follows) w.Put(" ");
      run = p;
    }
  }
  flush(p);
}

void WriteLines(std::string_view text, TrimmedWriter& w) {
  int lfs = 0;  // LFs at the end of what is written so far, up to two
  bool line_start = true;
  WriteLines(text, w, lfs, line_start);
}

// Writes the canonical form of `text` to `out` in pieces.
void WriteCanonical(std::string_view text, const std::function<void(std::string_view)>& out) {
  TrimmedWriter w(out);
  // Every footer match holds the prefix, and no line end change makes or breaks one; most texts
  // have none and go through in one pass without a copy.
  if (FindBytes(text, kSignaturePrefix) == std::string_view::npos) {
    WriteLines(text, w);
  } else {
    std::string s;
    s.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      size_t cr = text.find('\r', i);
      if (cr == std::string_view::npos) cr = text.size();
      s.append(text.substr(i, cr - i));
      if (cr < text.size() && (cr + 1 == text.size() || text[cr + 1] != '\n')) s.push_back('\n');
      i = cr + 1;
    }
    RE2::GlobalReplace(&s, SignatureBlockPattern(), "");
    WriteLines(s, w);
  }
  w.Finish();
}

}  // namespace

std::string NormalizeSubject(std::string_view subject) {
  std::string s = TrimLower(subject);
  for (bool removed = true; removed;) {
    removed = false;
    for (std::string_view prefix : kSubjectPrefixes) {
      if (std::string_view(s).starts_with(prefix)) {
        s = TrimSpace(std::string_view(s).substr(prefix.size()));
        removed = true;
      }
    }
  }
  return TrimSpace(CollapseBlanks(s));
}

std::string CanonicalBody(std::string_view text) {
  std::string out;
  WriteCanonical(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

struct BodyHashStream::State {
  explicit State(const crypto::Hasher& hasher)
      : h(hasher.Stream()), out([this](std::string_view piece) { h->Update(AsBytes(piece)); }),
        w(out) {}
  std::unique_ptr<crypto::HashStream> h;
  const std::function<void(std::string_view)> out;
  TrimmedWriter w;
  int lfs = 0;
  bool line_start = true;
  bool footer = false;  // the text holds a footer's prefix
};

BodyHashStream::BodyHashStream(const crypto::Hasher& hasher)
    : st_(std::make_unique<State>(hasher)) {}
BodyHashStream::~BodyHashStream() = default;

void BodyHashStream::Add(std::string_view piece) {
  if (st_->footer) return;
  // A footer's prefix holds no line end: it lies within one piece.
  if (FindBytes(piece, kSignaturePrefix) != std::string_view::npos) {
    st_->footer = true;
    return;
  }
  WriteLines(piece, st_->w, st_->lfs, st_->line_start);
}

std::string BodyHashStream::Final() {
  if (st_->footer) return "";
  st_->w.Finish();
  Bytes d = st_->h->Final();
  if (d.size() > kTruncate) d.resize(kTruncate);
  return HexEncode(d);
}

std::string HashBody(const crypto::Hasher& hasher, std::string_view text) {
  std::unique_ptr<crypto::HashStream> h = hasher.Stream();
  WriteCanonical(text, [&h](std::string_view piece) { h->Update(AsBytes(piece)); });
  Bytes d = h->Final();
  if (d.size() > kTruncate) d.resize(kTruncate);
  return HexEncode(d);
}

std::string SubjectHashFor(const crypto::Hasher& hasher, std::string_view sender,
                           std::string_view subject, int64_t ts) {
  Signable b(kAttestationV2Tag);
  b.Text(TrimLower(sender));
  b.Time(ts);
  b.Text(NormalizeSubject(subject));
  return TruncatedHex(hasher, b.Take());
}

std::string RecipientHashFor(const crypto::Hasher& hasher, std::string_view sender,
                             std::string_view address, int64_t ts) {
  Signable b(kRecipientTag);
  b.Text(TrimLower(sender));
  b.Time(ts);
  b.Text(NormalizeEmail(address));
  return TruncatedHex(hasher, b.Take());
}

std::vector<std::string> RecipientHashes(const crypto::Hasher& hasher, std::string_view sender,
                                         std::span<const std::string> addresses, int64_t ts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& addr : addresses) {
    std::string h = RecipientHashFor(hasher, sender, addr, ts);
    if (seen.insert(h).second) out.push_back(std::move(h));
  }
  std::sort(out.begin(), out.end());  // char_traits<char> compares as unsigned bytes
  return out;
}

Bytes AttestationSignableRecipients(std::string_view sender, std::string_view from,
                                    std::span<const std::string> recipients,
                                    std::string_view subject_hash, std::string_view body_hash,
                                    bool encrypted, int64_t ts) {
  Signable b(kAttestationV3Tag);
  b.Text(TrimLower(sender));
  b.Text(NormalizeEmail(from));
  b.U32(static_cast<uint32_t>(recipients.size()));
  for (const std::string& r : recipients) b.Text(ToLowerSimple(r));
  b.Text(TrimLower(subject_hash));
  b.Text(ToLowerSimple(body_hash));
  b.Flag(encrypted);
  b.Time(ts);
  return b.Take();
}

Bytes AttestationSignableHashed(std::string_view sender, std::string_view from,
                                std::string_view to, std::string_view subject_hash,
                                bool encrypted, std::string_view body_hash, int64_t ts) {
  Signable b(kAttestationV2Tag);
  b.Text(TrimLower(sender));
  b.Text(NormalizeEmail(from));
  b.Text(NormalizeEmail(to));
  b.Text(TrimLower(subject_hash));
  b.Text(ToLowerSimple(body_hash));
  b.Flag(encrypted);
  b.Time(ts);
  return b.Take();
}

Bytes AttestationSignable(std::string_view sender, std::string_view from, std::string_view to,
                          std::string_view subject, bool encrypted, std::string_view body_hash,
                          int64_t ts) {
  Signable b(kAttestationV1Tag);
  b.Text(TrimLower(sender));
  b.Text(NormalizeEmail(from));
  b.Text(NormalizeEmail(to));
  b.Text(TrimSpace(subject));
  b.Text(ToLowerSimple(body_hash));
  b.Flag(encrypted);
  b.Time(ts);
  return b.Take();
}

namespace internal {

Bytes AttestationSignableOf(const Attestation& a) {
  if (!a.recipients.empty())
    return AttestationSignableRecipients(a.sender, a.from_email, a.recipients, a.subject_hash,
                                         a.body_hash, a.encrypted, a.ts_nano);
  if (!a.subject_hash.empty())
    return AttestationSignableHashed(a.sender, a.from_email, a.to_email, a.subject_hash,
                                     a.encrypted, a.body_hash, a.ts_nano);
  return AttestationSignable(a.sender, a.from_email, a.to_email, a.subject, a.encrypted,
                             a.body_hash, a.ts_nano);
}

}  // namespace internal

std::string DeriveAttestationID(const crypto::Hasher& hasher, const Attestation& a) {
  return TruncatedHex(hasher, internal::AttestationSignableOf(a));
}

Status Attestation::VerifyRecipients() const {
  if (recipients.size() > kMaxAttestationRecipients) return Error("protect: too many recipients");
  if (!to_email.empty() || !subject.empty())
    return Error("protect: a v3 attestation names no recipient or subject in the clear");
  if (subject_hash.empty()) return Error("protect: a v3 attestation carries a subject hash");
  for (size_t i = 0; i < recipients.size(); ++i) {
    const std::string& r = recipients[i];
    if (!IsHex64(r) || r != ToLowerSimple(r))
      return Error("protect: a recipient hash must be 64 lower-case hex characters");
    if (i > 0 && !(recipients[i - 1] < r))
      return Error("protect: recipient hashes must be sorted and distinct");
  }
  return Ok();
}

Status Attestation::Verify(const crypto::Hasher& hasher) const {
  if (sender_pub.size() != crypto::kEd25519PublicSize)
    return Error("protect: bad sender key length");
  if (!recipients.empty()) {
    if (Status s = VerifyRecipients(); !s) return s;
  } else if (!ValidEmail(to_email) || to_email != NormalizeEmail(to_email)) {
    return Error("protect: attestation has an invalid recipient address");
  }
  if (!ValidEmail(from_email)) return Error("protect: attestation has an invalid e-mail address");
  if (from_email != NormalizeEmail(from_email))
    return Error("protect: e-mail addresses are not in canonical form");
  if (subject.size() > kMaxSubjectBytes) return Error("protect: subject too long");
  if (!IsHex64(ToLowerSimple(body_hash)))
    return Error("protect: body hash must be 64 hex characters");
  if (!EqualFold(sender, KeyAddress(hasher, sender_pub)))
    return Error("protect: sender address is not the hash of its key");
  if (!subject_hash.empty()) {
    if (!subject.empty())
      return Error("protect: an attestation carries the subject or its hash, not both");
    if (!IsHex64(ToLowerSimple(subject_hash)))
      return Error("protect: subject hash must be 64 hex characters");
  }
  if (!crypto::Verify(internal::AttestationSignableOf(*this), signature, sender_pub))
    return Error("protect: attestation signature verification failed");
  if (!EqualFold(id, DeriveAttestationID(hasher, *this)))
    return Error("protect: attestation id does not match its contents");
  return Ok();
}

Status VerifyAttestation(const Attestation* a, const crypto::Hasher& hasher) {
  if (a == nullptr) return Error("protect: nil attestation");
  return a->Verify(hasher);
}

AddressedResult Attestation::AddressedTo(const crypto::Hasher& hasher,
                                         std::span<const std::string> addresses) const {
  if (recipients.empty()) return {false, false};
  std::unordered_set<std::string> set(recipients.begin(), recipients.end());
  for (const std::string& addr : addresses) {
    std::string canonical = NormalizeEmail(addr);
    if (canonical.empty()) continue;
    if (set.contains(RecipientHashFor(hasher, sender, canonical, ts_nano))) return {true, true};
  }
  return {false, true};
}

template <typename Codec, typename Self>
void Attestation::Fields(Codec& c, Self& a) {
  using internal::Empty;
  c.Text("id", a.id);
  c.Text("sender", a.sender);
  c.Base64("sender_pub", a.sender_pub);
  c.Text("from_email", a.from_email);
  c.Text("to_email", a.to_email);
  c.Text("subject", a.subject);
  c.Text("subject_hash", a.subject_hash, Empty::kOmit);
  c.Texts("recipients", a.recipients, Empty::kOmit);
  c.Text("body_hash", a.body_hash);
  c.Flag("encrypted", a.encrypted);
  c.Time("ts_nano", a.ts_nano);
  c.Base64("signature", a.signature);
}

json::value Attestation::ToJSON() const { return internal::WriteRecord(*this); }

Result<Attestation> Attestation::FromJSON(const json::value& v) {
  if (v.is_null()) return Error("protect: nil attestation");
  return internal::ReadRecord<Attestation>(v, "attestation");
}

}  // namespace corvane::protect
