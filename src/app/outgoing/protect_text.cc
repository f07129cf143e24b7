#include "app/outgoing/protect_text.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/devices.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/outgoing/mime_read.h"
#include "base/ascii.h"
#include "base/bytes.h"
#include "base/encoding.h"
#include "base/text.h"
#include "protect/email.h"
#include "protect/extract.h"
#include "protect/hash.h"

namespace corvane::app {
namespace {

constexpr std::string_view kAttestPath = "/api/protect/attest";

// The template with its one "%s" replaced by `value`.
std::string Fill(std::string_view templ, std::string_view value) {
  std::string out(templ);
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Signs the record in its v3 form (recipient hashes) or its v2 form, and sets its ID.
void SignAttestation(const crypto::Hasher& hasher, const Keys& keys, protect::Attestation& a) {
  Bytes signable =
      a.recipients.empty()
          ? protect::AttestationSignableHashed(a.sender, a.from_email, a.to_email, a.subject_hash,
                                               a.encrypted, a.body_hash, a.ts_nano)
          : protect::AttestationSignableRecipients(a.sender, a.from_email, a.recipients,
                                                   a.subject_hash, a.body_hash, a.encrypted,
                                                   a.ts_nano);
  a.signature = keys.signing.Sign(signable);
  a.id = protect::DeriveAttestationID(hasher, a);
}

}  // namespace

std::string ArmoredBlock(std::string_view envelope) {
  std::string out;
  AppendArmoredBlock(out, envelope);
  return out;
}

void AppendArmoredBlock(std::string& out, std::string_view envelope, std::string_view eol) {
  out.reserve(out.size() + envelope.size() + envelope.size() / mail::kArmorLineChars * eol.size() +
              160);
  AppendArmorHead(out, eol);
  mail::AppendEnvelopeLines(out, envelope, ArmorLines(eol));
  AppendArmorTail(out, eol);
}

mail::LineBreaks ArmorLines(std::string_view eol) { return {mail::kArmorLineChars, eol}; }

bool ArmorFitsReading(size_t body_size, std::span<const mail::Reader> readers,
                      std::string_view eol) {
  std::string frame;
  AppendArmorHead(frame, eol);
  AppendArmorTail(frame, eol);
  constexpr size_t kFooterRoom = 128;  // CR LF "--" CR LF, the footer line and its CR LF
  return frame.size() + mail::SealedLength(body_size, readers, ArmorLines(eol)) + kFooterRoom <=
         kMaxBodyBytes;
}

void AppendArmorHead(std::string& out, std::string_view eol) {
  out.append(protect::kArmorBegin).append(eol);
}

void AppendArmorTail(std::string& out, std::string_view eol) {
  out.append(eol);
  out.append(protect::kArmorEnd).append(eol);
  out.append(eol);
  if (eol == "\n") {
    out.append(kArmorNotice);
    return;
  }
  for (std::string_view rest = kArmorNotice; !rest.empty();) {
    const size_t lf = rest.find('\n');
    out.append(rest.substr(0, lf)).append(eol);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
}

namespace {

// Feeds `h` the canonical form of the envelope's lines: their CRs dropped, gathered into large
// pieces. The envelope is lines of `width` characters between line ends and holds no CR of its
// own, so only the places where a line ends are looked at.
class LFHasher {
 public:
  LFHasher(crypto::HashStream& h, size_t width) : h_(h), width_(width) {}
  void Add(const char* p, size_t n) {
    const char* const end = p + n;
    while (p < end) {
      if (column_ < width_) {
        const size_t take = std::min(width_ - column_, static_cast<size_t>(end - p));
        if (used_ + take > kSize) Flush();
        std::memcpy(buf_.get() + used_, p, take);
        used_ += take;
        column_ += take;
        p += take;
        continue;
      }
      if (*p == '\n') column_ = 0;  // the line end; the next line begins
      if (*p != '\r') {
        if (used_ == kSize) Flush();
        buf_[used_++] = *p;
      }
      ++p;
    }
  }
  void Flush() {
    if (used_ > 0) h_.Update(ByteView(reinterpret_cast<const uint8_t*>(buf_.get()), used_));
    used_ = 0;
  }

 private:
  static constexpr size_t kSize = 64 * 1024;
  crypto::HashStream& h_;
  const size_t width_;
  size_t column_ = 0;  // characters of the current line seen
  std::unique_ptr<char[]> buf_ = std::make_unique<char[]>(kSize);
  size_t used_ = 0;
};

// Bodies from this size up are hashed on a second thread while they are sealed.
constexpr size_t kHashAlongsideFrom = 256 * 1024;

}  // namespace

Result<std::string> AppendSealedArmor(const crypto::Hasher& hasher, std::string& out,
                                      ByteView body, std::span<const mail::Reader> readers,
                                      std::string_view eol, size_t room_after) {
  const ByteView pieces[] = {body};
  return AppendSealedArmor(hasher, out, std::span<const ByteView>(pieces), readers, eol,
                           room_after);
}

Result<std::string> AppendSealedArmor(const crypto::Hasher& hasher, std::string& out,
                                      std::span<const ByteView> body,
                                      std::span<const mail::Reader> readers,
                                      std::string_view eol, size_t room_after,
                                      const FinalBytes* sink) {
  size_t body_size = 0;
  for (ByteView p : body) body_size += p.size();
  const size_t start = out.size();
  std::string frame;
  AppendArmorHead(frame, "\n");
  const size_t head_lf = frame.size();
  AppendArmorTail(frame, "\n");
  // The canonical block: its head and tail with LF ends, the envelope's lines in between, and
  // nothing after the notice's last word. (The block holds no spaces but single ones between
  // words, no line that begins with ">", no footer and no empty lines but one.)
  const std::string_view canon_head = std::string_view(frame).substr(0, head_lf);
  const std::string_view canon_tail = TrimTrailingBreaks(std::string_view(frame).substr(head_lf));

  std::unique_ptr<crypto::HashStream> h = hasher.Stream();
  h->Update(AsBytes(canon_head));
  LFHasher lf(*h, ArmorLines(eol).width);
  AppendArmorHead(out, eol);
  const size_t env_begin = out.size();
  room_after += frame.size() + 2 * kArmorNotice.size();  // the tail in `eol` line ends
  // The hashing thread follows the sealer through `out`: `ready` is how far `out` is final,
  // with kDone set once the envelope is whole; kAbort when sealing failed.
  constexpr uint64_t kDone = uint64_t{1} << 63, kAbort = ~uint64_t{0};
  std::atomic<uint64_t> ready{env_begin};
  const char* base = nullptr;  // out.data(), set before `ready` first moves
  std::thread follower;
  if (body_size >= kHashAlongsideFrom) {
    try {
      follower = std::thread([&] {
        size_t done = env_begin;
        size_t sunk = 0;  // bytes of `out` given to the sink
        for (;;) {
          const uint64_t r = ready.load(std::memory_order_acquire);
          if (r == kAbort) return;
          const size_t end = static_cast<size_t>(r & ~kDone);
          if (end > done) {
            lf.Add(base + done, end - done);
            done = end;
            if (sink != nullptr) {
              const std::string_view final_bytes(base + sunk, end - sunk);
              const size_t lf_at = final_bytes.rfind('\n');
              if (lf_at != std::string_view::npos) {
                (*sink)(final_bytes.substr(0, lf_at + 1));
                sunk += lf_at + 1;
              }
            }
            continue;
          }
          if ((r & kDone) != 0) return;
          ready.wait(r, std::memory_order_acquire);
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: hashed after sealing, as a small body is.
    }
  }
  Status sealed = Ok();
  if (!follower.joinable()) {
    sealed = mail::SealBodyAppend(out, body, readers, room_after, ArmorLines(eol));
    if (sealed) lf.Add(out.data() + env_begin, out.size() - env_begin);
  } else {
    auto progress = [&](size_t end) {
      if (end == SIZE_MAX) {
        ready.store(kAbort, std::memory_order_release);
        ready.notify_one();
        follower.join();
        return;
      }
      if (base == nullptr) base = out.data();  // written once: `out` stays where it is
      ready.store(end, std::memory_order_release);
      ready.notify_one();
    };
    sealed = mail::SealBodyAppend(out, body, readers, room_after, ArmorLines(eol), progress);
    if (follower.joinable()) {
      ready.store(sealed ? (ready.load() | kDone) : kAbort, std::memory_order_release);
      ready.notify_one();
      follower.join();
    }
  }
  if (!sealed) {
    out.resize(start);
    return sealed.error();
  }
  lf.Flush();
  h->Update(AsBytes(canon_tail));
  AppendArmorTail(out, eol);
  Bytes digest = h->Final();
  if (digest.size() > protect::kTruncatedHashSize) digest.resize(protect::kTruncatedHashSize);
  return HexEncode(digest);
}

std::string_view TrimTrailingBreaks(std::string_view text) {
  size_t n = text.size();
  while (n > 0) {
    char c = text[n - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --n;
  }
  return text.substr(0, n);
}

std::string AppendSignatureFooter(std::string_view text, std::string_view id) {
  std::string_view kept = TrimTrailingBreaks(text);
  std::string out;
  out.reserve(kept.size() + 32 + protect::kSignaturePrefix.size() + id.size());
  out.append(kept);
  out.append("\n\n--\n");
  out.append(protect::kSignaturePrefix);
  out.append(id);
  out.push_back('\n');
  return out;
}

std::string AlreadyProtected(std::string_view text) {
  std::string_view t = TrimTrailingBreaks(text);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' ||
                        t.front() == '\n'))
    t.remove_prefix(1);
  if (t.starts_with(protect::kArmorBegin)) return kAlreadySealed;
  // The footer's last line: the prefix and 64 hex characters, at the very end. Only the end is
  // searched: a text of megabytes is not read backwards for it.
  const size_t line = protect::kSignaturePrefix.size() + 64;
  const size_t from = t.size() > line ? t.size() - line : 0;
  size_t at = t.substr(from).rfind(protect::kSignaturePrefix);
  if (at != std::string_view::npos) at += from;
  if (at != std::string_view::npos && (at == 0 || t[at - 1] == '\n') &&
      t.size() - at == line &&
      ExtractSignature(t.substr(at)).has_value())
    return kAlreadySigned;
  return "";
}

Result<Protected> Protect(const App& app, std::string_view recipient_in, std::string_view subject,
                          std::string_view body, bool encrypt, bool confirmed) {
  auto cur = app.identity().current();
  if (!cur) return cur.error();
  if (std::string why = AlreadyProtected(body); !why.empty()) return Error(why);
  const Keys& keys = *cur->keys;

  const std::string recipient = protect::NormalizeEmail(recipient_in);
  if (!protect::ValidEmail(recipient)) return Error(kBadRecipient);

  // Counted even when protecting fails later on.
  if (Familiar* store = app.stores().familiar()) store->Record(recipient, /*outgoing=*/true);

  std::string text, body_hash;
  if (encrypt) {
    auto remote = app.network().identity(recipient, /*fresh=*/false);
    if (!remote || !remote->found) return Error(Fill(kNoCorvaneYet, recipient));
    if (!confirmed) {
      if (remote->key_changed)
        return Protected{"", kWarnKeyChanged, Fill(kWarnKeyChangedText, recipient)};
      if (!remote->verified)
        return Protected{"", kWarnUnverified, Fill(kWarnUnverifiedText, recipient)};
    }
    std::vector<mail::Reader> readers = remote->readers();
    for (auto& r : app.links().OwnReaders(keys, cur->email)) readers.push_back(std::move(r));
    const std::vector<mail::Reader> sealed_for = SealReaders(readers);
    if (!ArmorFitsReading(body.size(), sealed_for)) return Error(kTooLongToEncrypt);
    auto hash = AppendSealedArmor(app.network().hasher(), text, AsBytes(body), sealed_for);
    if (!hash) return hash.error();
    body_hash = std::move(*hash);
  } else {
    text = std::string(body);
    body_hash = protect::HashBody(app.network().hasher(), text);
  }

  auto attestation =
      PublishAttestation(app, keys, cur->email, {recipient}, subject, body_hash, encrypt);
  if (!attestation) return attestation.error();
  return Protected{AppendSignatureFooter(text, attestation->id), "", ""};
}

Result<protect::Attestation> PublishAttestation(const App& app, const Keys& keys,
                                                std::string_view from,
                                                const std::vector<std::string>& recipients,
                                                std::string_view subject,
                                                std::string_view body_hash, bool encrypted) {
  if (recipients.empty()) return Error(kNoRecipients);
  if (recipients.size() > protect::kMaxAttestationRecipients) return Error(kTooManyRecipients);
  const crypto::Hasher& hasher = app.network().hasher();
  const int64_t ts = app.network().Now();

  protect::Attestation a;
  a.sender = keys.address;
  a.sender_pub = keys.ed_pub;
  a.from_email = std::string(from);
  a.recipients = protect::RecipientHashes(hasher, keys.address, recipients, ts);
  a.subject_hash = protect::SubjectHashFor(hasher, keys.address, subject, ts);
  a.body_hash = std::string(body_hash);
  a.encrypted = encrypted;
  a.ts_nano = ts;
  SignAttestation(hasher, keys, a);
  auto refused = PostAttestation(app, a);
  if (!refused) return refused.error();
  if (refused->empty()) return a;

  // A node that does not take recipient hashes yet gets the older form.
  protect::Attestation v2 = a;
  v2.recipients.clear();
  v2.to_email = protect::NormalizeEmail(recipients.front());
  SignAttestation(hasher, keys, v2);
  refused = PostAttestation(app, v2);
  if (!refused) return refused.error();
  if (!refused->empty()) return Error(*refused);
  return v2;
}

Result<std::string> PostAttestation(const App& app, const protect::Attestation& a) {
  json::value answer;
  if (auto st = app.network().node().post(kAttestPath, a.ToJSON(), &answer); !st) return st.error();
  if (!answer.is_object()) return Error("the network's answer is not a JSON object");
  auto refused = GetString(answer.as_object(), "error");
  if (!refused || !refused->empty()) return refused;
  // Only the node's "ok" says it kept the record: an answer without it (another server's 404,
  // say) published nothing, and mail signed on it would fail every check.
  const json::value* ok = answer.as_object().if_contains("ok");
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return std::string(kAttestationNotKept);
  return std::string();
}

std::optional<std::string> ExtractSignature(std::string_view text) {
  size_t at = text.find(protect::kSignaturePrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + protect::kSignaturePrefix.size());
  size_t end = rest.find_first_of(" \t\r\n");
  std::string id = ASCIILower(TrimSpace(rest.substr(0, end)));
  if (id.size() != 64) return std::nullopt;
  for (char c : id)
    if (!IsHexDigit(c)) return std::nullopt;
  return id;
}

Result<json::value> HandleProtect(const App& app, const json::object& req) {
  auto to = GetString(req, "to", /*fold=*/true);
  if (!to) return to.error();
  auto subject = GetString(req, "subject", true);
  if (!subject) return subject.error();
  auto body = GetString(req, "body", true);
  if (!body) return body.error();
  auto encrypt = GetBool(req, "encrypt", true);
  if (!encrypt) return encrypt.error();
  auto confirmed = GetBool(req, "confirmed", true);
  if (!confirmed) return confirmed.error();
  auto out = Protect(app, *to, *subject, *body, *encrypt, *confirmed);
  if (!out) return out.error();
  if (!out->warning.empty()) return json::object{{"warn", out->warning}, {"error", out->message}};
  return json::object{{"body", out->text}};
}

}  // namespace corvane::app
