#include "protect/secure_message.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "corvane_config.h"
#include "crypto/crypto.h"
#include "keywrap/keywrap.h"
#include "mail/envelope.h"
#include "protect/email.h"
#include "protect/hash.h"
#include "protect/record_codec.h"

namespace corvane::protect {
namespace {

constexpr char kNilMessage[] = "protect: nil secure message";
constexpr char kIncomplete[] = "protect: incomplete secure message";
constexpr char kNoGateway[] = "protect: no gateway can open secure messages right now";
constexpr char kBadExpiry[] = "protect: that expiry is out of bounds";
constexpr char kTooManyRecipients[] = "protect: a secure message can have at most 20 recipients";
constexpr size_t kUnpaddedLimit = kGateSecretSize - 9;  // ,"pad":"" is 9 bytes of syntax
constexpr size_t kMaxViewerDomain = 253;

void PutU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void AppendField(Bytes& out, ByteView b) {
  PutU32(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A list of texts: missing or null, or a list of strings only.
bool TextListOk(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return false;
  }
  return true;
}

Result<const json::object*> ObjectOf(const json::value& v, std::string_view what) {
  if (!v.is_object()) return Error("protect: " + std::string(what) + " must be a JSON object");
  return &v.as_object();
}

std::string FormatSent(int64_t now) {
  TimePoint t;
  t.unix_seconds = now / 1000000000LL;
  if (now % 1000000000LL < 0) t.unix_seconds -= 1;
  t.nanos = 0;
  t.utc = true;
  return FormatRFC3339(t, 0);
}

}  // namespace

// ---- primitives ----

Bytes ContentHash(ByteView iv, ByteView ct) {
  Bytes len_iv, len_ct;
  PutU32(len_iv, static_cast<uint32_t>(iv.size()));
  PutU32(len_ct, static_cast<uint32_t>(ct.size()));
  return SHA512Trunc({AsBytes(kSecureContentTag), len_iv, iv, len_ct, ct});
}

std::string LinkCheck(ByteView data) { return HexEncode(crypto::SHA256(data)); }

Bytes LinkAuthenticator(ByteView link_key) {
  return crypto::SHA256(Concat({AsBytes(kSecureLinkAuthTag), link_key}));
}

Result<Bytes> PassKey(std::string_view passphrase, ByteView salt) {
  if (passphrase.empty()) return Bytes(32, 0);
  Bytes full_salt = Concat({AsBytes(kSecurePassTag), salt});
  return crypto::PBKDF2SHA256(AsBytes(passphrase), full_salt, kPassKeyRounds, 32);
}

Bytes OpenKey(ByteView link_key, ByteView server_key, ByteView pass_key) {
  return crypto::SHA256(Concat({AsBytes(kSecureOpenTag), link_key, server_key, pass_key}));
}

std::string KeyCommit(ByteView content_key) {
  return HexEncode(crypto::SHA256(Concat({AsBytes(kSecureKeyCommitTag), content_key})));
}

Result<Bytes> WrapUnder(ByteView key, ByteView secret) {
  auto sealed = keywrap::AESSeal(key, secret);
  if (!sealed) return sealed.error();
  return Concat({sealed->nonce, sealed->ciphertext});
}

std::string AddressOf(ByteView pub) { return HexEncode(HashKey(pub)); }

std::string NormalizePassphrase(std::string_view text) { return NFC(TrimSpace(text)); }

bool IsLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- JSON forms ----

using internal::Empty;

template <typename Codec, typename Self>
void SecureAttachment::Fields(Codec& c, Self& a) {
  c.Text("name", a.name);
  c.Text("type", a.type, Empty::kOmit);
  c.Base64("data", a.data);
}

template <typename Codec, typename Self>
void SecurePayload::Fields(Codec& c, Self& p) {
  c.Text("from", p.from);
  c.Text("from_name", p.from_name, Empty::kOmit);
  c.Texts("to", p.to);
  c.Texts("cc", p.cc, Empty::kOmit);
  c.Text("subject", p.subject);
  c.Text("body", p.body);
  c.Text("sent", p.sent);
  c.Values("attachments", p.attachments, Empty::kOmit);
  c.Text("ref", p.ref, Empty::kOmit);
}

template <typename Codec, typename Self>
void SecureGate::Fields(Codec& c, Self& g) {
  c.Base64("gateway_pub", g.gateway_pub);
  c.Base64("viewer_pub", g.viewer_pub);
  c.Base64("box", g.box);
}

template <typename Codec, typename Self>
void GateSecret::Fields(Codec& c, Self& s) {
  c.Base64("k", s.k_server);
  c.Base64("r", s.k_rcpt);
  c.Text("link", s.link_check);
  c.Texts("to", s.recipients);
  c.Texts("hidden", s.hidden, Empty::kOmit);
  c.Text("record", s.record);
  c.Text("pad", s.pad, Empty::kOmit);
}

// "v" leads and is a JSON integer; the rest follow the field list.
template <typename Codec, typename Self>
void SecureMessage::Fields(Codec& c, Self& m) {
  c.Text("id", m.id);
  c.Text("sender", m.sender);
  c.Base64("sender_pub", m.sender_pub);
  c.Text("from_email", m.from_email);
  c.Base64("reply_pub", m.reply_pub);
  c.Flag("pass", m.pass, Empty::kOmit);
  c.Time("ts_nano", m.ts_nano);
  c.Time("expires_nano", m.expires_nano);
  c.Values("gates", m.gates);
  c.Base64("iv", m.iv);
  c.Base64("ct", m.ct);
  c.Base64("wrap_link", m.wrap_link);
  c.Base64("wrap_sender", m.wrap_sender);
  c.Text("key_commit", m.key_commit);
  c.Base64("signature", m.signature);
}

json::value SecureAttachment::ToJSON() const { return internal::WriteRecord(*this); }
Result<SecureAttachment> SecureAttachment::FromJSON(const json::value& v) {
  return internal::ReadRecord<SecureAttachment>(v, "secure attachment");
}

json::value SecurePayload::ToJSON() const { return internal::WriteRecord(*this); }
Result<SecurePayload> SecurePayload::FromJSON(const json::value& v) {
  auto o = ObjectOf(v, "secure payload");
  if (!o) return o.error();
  if (!TextListOk(**o, "to") || !TextListOk(**o, "cc"))
    return Error("protect: secure payload recipients must be lists of texts");
  return internal::ReadRecord<SecurePayload>(v, "secure payload");
}

json::value SecureGate::ToJSON() const { return internal::WriteRecord(*this); }
Result<SecureGate> SecureGate::FromJSON(const json::value& v) {
  return internal::ReadRecord<SecureGate>(v, "secure gate");
}

json::value GateSecret::ToJSON() const { return internal::WriteRecord(*this); }
Result<GateSecret> GateSecret::FromJSON(const json::value& v) {
  auto o = ObjectOf(v, "gate secret");
  if (!o) return o.error();
  if (!TextListOk(**o, "to") || !TextListOk(**o, "hidden"))
    return Error("protect: gate secret recipients must be lists of texts");
  return internal::ReadRecord<GateSecret>(v, "gate secret");
}

json::value SecureMessage::ToJSON() const {
  internal::Writer w;
  w.object()["v"] = v;
  Fields(w, *this);
  return w.Take();
}

Result<SecureMessage> SecureMessage::FromJSON(const json::value& v) {
  if (v.is_null()) return Error(kNilMessage);
  auto o = ObjectOf(v, "secure message");
  if (!o) return o.error();
  int64_t version = 0;
  if (const json::value* ver = (*o)->if_contains("v"); ver != nullptr && !ver->is_null()) {
    if (ver->is_int64()) {
      version = ver->as_int64();
    } else if (ver->is_uint64()) {
      version = -1;  // out of range: reported as an unsupported version
    } else {
      return Error("protect: secure message member \"v\" must be an integer");
    }
  }
  if (const json::value* pass = (*o)->if_contains("pass"); pass != nullptr && !pass->is_null()) {
    if (!pass->is_bool()) return Error("protect: secure message member \"pass\" must be a flag");
  }
  auto m = internal::ReadRecord<SecureMessage>(v, "secure message");
  if (m) m->v = version;
  return m;
}

// ---- the record ----

namespace {
// The layouts with ContentHash(IV, CT) given: hashing a large CT once serves every layout.
Bytes CoreWith(const SecureMessage& m, std::string_view prefix, ByteView content_hash) {
  internal::Signable s(prefix);
  s.Field(m.sender).Field(m.sender_pub).Field(m.from_email).Field(m.reply_pub).Flag(m.pass);
  s.Time(m.ts_nano).Time(m.expires_nano);
  s.Field(content_hash).Field(m.wrap_link).Field(m.wrap_sender).Field(m.key_commit);
  return s.Take();
}

Bytes SignableWith(const SecureMessage& m, ByteView content_hash) {
  Bytes out = CoreWith(m, kSecureTag, content_hash);
  PutU32(out, static_cast<uint32_t>(m.gates.size()));
  for (const auto& g : m.gates) {
    AppendField(out, g.gateway_pub);
    AppendField(out, g.viewer_pub);
    AppendField(out, g.box);
  }
  return out;
}
}  // namespace

Bytes SecureMessage::core(std::string_view prefix) const {
  return CoreWith(*this, prefix, ContentHash(iv, ct));
}

Bytes SecureMessage::RecordHash() const { return SHA512Trunc({core(kSecureRecordTag)}); }

Bytes SecureMessage::Signable() const { return SignableWith(*this, ContentHash(iv, ct)); }

std::string SecureMessage::DeriveID() const { return HexEncode(SHA512Trunc({Signable()})); }

size_t SecureMessage::Size() const {
  size_t n = ct.size() + iv.size() + wrap_link.size() + wrap_sender.size() + 512;
  for (const auto& g : gates) n += g.box.size() + 64;
  return n;
}

Status SecureMessage::Verify() const {
  if (v != 1)
    return Error("protect: secure message version " + std::to_string(v) + " is not supported");
  if (sender_pub.size() != 32 || reply_pub.size() != 32)
    return Error("protect: bad key length in secure message");
  if (sender != AddressOf(sender_pub))
    return Error("protect: sender address is not the hash of its key");
  if (!ValidEmail(from_email) || NormalizeEmail(from_email) != from_email)
    return Error("protect: invalid sender address in secure message");
  if (ts_nano <= 0 || expires_nano <= ts_nano)
    return Error("protect: secure message expires before it was sent");
  const uint64_t lifetime = internal::Span(ts_nano, expires_nano);
  if (lifetime < static_cast<uint64_t>(kSecureMinLifetime) ||
      lifetime > static_cast<uint64_t>(kSecureMaxLifetime))
    return Error("protect: secure message lifetime out of bounds");
  if (gates.empty() || gates.size() > kSecureMaxGates)
    return Error("protect: secure message has no gate, or too many");
  std::set<Bytes> seen;
  for (const auto& g : gates) {
    if (g.gateway_pub.size() != 32 || g.viewer_pub.size() != 32 || g.box.empty() ||
        g.box.size() > kSecureMaxBox)
      return Error("protect: malformed gate in secure message");
    if (!seen.insert(g.gateway_pub).second)
      return Error("protect: secure message is sealed twice for one gateway");
  }
  if (iv.size() != 12 || ct.size() < kSecureMinCT || ct.size() > kSecureMaxCT)
    return Error("protect: secure message content out of bounds");
  if (wrap_link.size() != kSecureWrapLinkSize || wrap_sender.size() != kSecureWrapSenderSize)
    return Error("protect: malformed key wraps in secure message");
  if (!IsLowerHex64(key_commit))
    return Error("protect: malformed key commitment in secure message");
  const Bytes signable = Signable();
  if (id != HexEncode(SHA512Trunc({signable})))
    return Error("protect: secure message id does not match its contents");
  if (!crypto::Verify(signable, signature, sender_pub))
    return Error("protect: secure message signature verification failed");
  return Ok();
}

Status VerifySecureMessage(const SecureMessage* m) {
  if (m == nullptr) return Error(kNilMessage);
  return m->Verify();
}

// ---- building ----

Result<std::vector<std::string>> NormalizeRecipients(const std::vector<std::string>& addresses,
                                                     bool may_be_empty) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& raw : addresses) {
    std::string a = NormalizeEmail(raw);
    if (a.empty() || taken.count(a) != 0) continue;
    if (!ValidEmail(a)) return Error("protect: " + QuoteText(raw, {.name_controls = false}) + " is not an e-mail address");
    taken.insert(a);
    out.push_back(std::move(a));
  }
  if (out.empty() && !may_be_empty) return Error("protect: a secure message needs a recipient");
  if (out.size() > kSecureMaxRecipients) return Error(kTooManyRecipients);
  return out;
}

std::string PadGateSecret(GateSecret s) {
  s.pad.clear();
  std::string text = corvane::ToJSON(s.ToJSON());
  if (text.size() >= kUnpaddedLimit) return text;
  s.pad.assign(kUnpaddedLimit - text.size(), ' ');
  return corvane::ToJSON(s.ToJSON());
}

Result<BuiltSecureMessage> BuildSecureMessage(const SecureBuildInput& in) {
  if (!in.payload || in.signing.size() != 64 || in.reply_pub.size() != 32)
    return Error(kIncomplete);
  auto hidden = NormalizeRecipients(in.hidden, /*may_be_empty=*/true);
  if (!hidden) return hidden.error();
  auto visible = NormalizeRecipients(in.recipients, /*may_be_empty=*/!hidden->empty());
  if (!visible) return visible.error();
  std::erase_if(*hidden, [&](const std::string& h) {
    return std::find(visible->begin(), visible->end(), h) != visible->end();
  });
  if (visible->size() + hidden->size() > kSecureMaxRecipients) return Error(kTooManyRecipients);
  if (in.gateways.empty()) return Error(kNoGateway);

  const int64_t lifetime = in.lifetime == 0 ? kSecureDefaultLifetime : in.lifetime;
  if (lifetime < kSecureMinLifetime || lifetime > kSecureMaxLifetime) return Error(kBadExpiry);
  const int64_t now = in.now == 0 ? NowUnixNano() : in.now;
  if (now > INT64_MAX - lifetime) return Error(kBadExpiry);
  const std::string from = NormalizeEmail(in.from);
  if (!ValidEmail(from)) return Error("protect: the sender's address is not an e-mail address");

  SecurePayload payload = *in.payload;
  if (!payload.from.empty()) {
    if (NormalizeEmail(payload.from) != from)
      return Error("protect: the message names another sender than the key sending it");
  } else {
    payload.from = from;
  }
  if (payload.attachments.size() > kSecureMaxFiles)
    return Error("protect: a secure message can carry at most 20 files");
  if (payload.sent.empty()) payload.sent = FormatSent(now);

  std::string plain = corvane::ToJSON(payload.ToJSON());
  auto content_key = keywrap::NewContentKey();
  if (!content_key) return content_key.error();
  auto sealed = keywrap::AESSeal(*content_key, AsBytes(plain));
  SecureWipe(plain);
  if (!sealed) return sealed.error();
  if (sealed->ciphertext.size() > kSecureMaxCT)
    return Error("protect: the message is too large to send as a secure link (" +
                 std::to_string(sealed->ciphertext.size() / 1024) + " KB, at most " +
                 std::to_string(kSecureMaxCT / 1024) + " KB)");

  Bytes keys[3];
  for (Bytes& k : keys) {
    auto r = keywrap::NewContentKey();
    if (!r) return r.error();
    k = std::move(*r);
  }
  const Bytes& link_key = keys[0];
  const Bytes& server_key = keys[1];
  const Bytes& rcpt_key = keys[2];

  SecureMessage m;
  m.iv = std::move(sealed->nonce);
  m.ct = std::move(sealed->ciphertext);
  const Bytes content_hash = ContentHash(m.iv, m.ct);
  const std::string pass = NormalizePassphrase(in.passphrase);
  auto pass_key = PassKey(pass, content_hash);
  if (!pass_key) return pass_key.error();
  Bytes open_key = OpenKey(link_key, server_key, *pass_key);
  auto wrap_link = WrapUnder(open_key, *content_key);
  SecureWipe(open_key);
  SecureWipe(*pass_key);
  if (!wrap_link) return wrap_link.error();
  auto wrap_sender = keywrap::SealBytes(AsBytes(kSecureSenderTag), *content_key, in.reply_pub);
  if (!wrap_sender) return wrap_sender.error();

  m.v = 1;
  m.sender_pub.assign(in.signing.begin() + 32, in.signing.end());
  m.sender = AddressOf(m.sender_pub);
  m.from_email = from;
  m.reply_pub = in.reply_pub;
  m.pass = !pass.empty();
  m.ts_nano = now;
  m.expires_nano = now + lifetime;
  m.wrap_link = std::move(*wrap_link);
  m.wrap_sender = std::move(*wrap_sender);
  m.key_commit = KeyCommit(*content_key);
  SecureWipe(*content_key);

  GateSecret secret;
  secret.k_server = server_key;
  secret.k_rcpt = rcpt_key;
  secret.link_check = LinkCheck(LinkAuthenticator(link_key));
  secret.recipients = std::move(*visible);
  secret.hidden = std::move(*hidden);
  secret.record = HexEncode(SHA512Trunc({CoreWith(m, kSecureRecordTag, content_hash)}));
  std::string padded = PadGateSecret(std::move(secret));
  for (const ViewerKey& gw : in.gateways) {
    auto box = keywrap::SealBytes(AsBytes(kSecureGateTag), AsBytes(padded), gw.viewer_pub);
    if (!box) {
      SecureWipe(padded);
      return box.error();
    }
    m.gates.push_back(SecureGate{gw.gateway_pub, gw.viewer_pub, std::move(*box)});
  }
  SecureWipe(padded);
  SecureWipe(keys[1]);
  SecureWipe(keys[2]);

  const Bytes signable = SignableWith(m, content_hash);
  m.id = HexEncode(SHA512Trunc({signable}));
  Bytes seed(in.signing.begin(), in.signing.begin() + 32);
  auto signer = crypto::Ed25519Key::FromSeed(seed);
  SecureWipe(seed);
  if (!signer) return signer.error();
  if (signer->Public() != m.sender_pub) return Error(kIncomplete);
  m.signature = signer->Sign(signable);
  if (auto ok = m.Verify(); !ok) return ok.error();
  return BuiltSecureMessage{std::move(m), link_key};
}

// ---- opening ----

Result<SecurePayload> OpenPayload(const SecureMessage& m, ByteView content_key) {
  if (KeyCommit(content_key) != ToLowerSimple(m.key_commit))
    return Error("protect: the key does not match the one the sender committed to");
  auto plain = keywrap::AESOpen(content_key, m.iv, m.ct);
  if (!plain) return Error("protect: the message could not be decrypted");
  auto v = ParseJSON(AsString(*plain));
  SecureWipe(*plain);
  if (!v) return Error("protect: the decrypted message is not readable");
  auto p = SecurePayload::FromJSON(*v);
  if (!p) return Error("protect: the decrypted message is not readable");
  return p;
}

Result<SecurePayload> OpenSecureAsSender(const SecureMessage& m, ByteView scalar, ByteView pub) {
  auto key = keywrap::Open(AsBytes(kSecureSenderTag), m.wrap_sender, scalar, pub);
  if (!key) return Error("protect: this message was not sent with your key");
  auto p = OpenPayload(m, *key);
  SecureWipe(*key);
  return p;
}

// ---- revocation and viewer keys ----

Bytes SecureRevocation::Signable() const {
  internal::Signable s(kSecureRevokeTag);
  s.Field(id).Field(sender).Field(sender_pub).Time(ts_nano);
  return s.Take();
}

template <typename Codec, typename Self>
void SecureRevocation::Fields(Codec& c, Self& r) {
  c.Text("id", r.id);
  c.Text("sender", r.sender);
  c.Base64("sender_pub", r.sender_pub);
  c.Time("ts_nano", r.ts_nano);
  c.Base64("signature", r.signature);
}

json::value SecureRevocation::ToJSON() const { return internal::WriteRecord(*this); }

Result<SecureRevocation> SecureRevocation::FromJSON(const json::value& v) {
  if (v.is_null()) return Error("protect: no secure revocation");
  return internal::ReadRecord<SecureRevocation>(v, "secure revocation");
}

Result<SecureRevocation> NewSecureRevocation(ByteView signing, std::string_view id,
                                             int64_t ts_nano) {
  if (signing.size() != 64) return Error(kIncomplete);
  SecureRevocation r;
  r.sender_pub.assign(signing.begin() + 32, signing.end());
  r.id = ToLowerSimple(id);
  r.sender = AddressOf(r.sender_pub);
  r.ts_nano = ts_nano;
  Bytes seed(signing.begin(), signing.begin() + 32);
  auto key = crypto::Ed25519Key::FromSeed(seed);
  SecureWipe(seed);
  if (!key) return key.error();
  r.signature = key->Sign(r.Signable());
  return r;
}

Bytes ViewerKey::Signable() const {
  internal::Signable s(kViewerKeyTag);
  s.Field(gateway_pub).Field(viewer_pub).Field(ToLowerSimple(TrimSpace(domain))).Time(ts_nano);
  return s.Take();
}

Status ViewerKey::Verify() const {
  if (gateway_pub.size() != 32 || viewer_pub.size() != 32 || ts_nano <= 0 ||
      domain.size() > kMaxViewerDomain)
    return Error("protect: malformed viewer key");
  if (!crypto::Verify(Signable(), signature, gateway_pub))
    return Error("protect: viewer key signature verification failed");
  return Ok();
}

template <typename Codec, typename Self>
void ViewerKey::Fields(Codec& c, Self& k) {
  c.Base64("gateway_pub", k.gateway_pub);
  c.Base64("viewer_pub", k.viewer_pub);
  c.Text("domain", k.domain);
  c.Time("ts_nano", k.ts_nano);
  c.Base64("signature", k.signature);
}

json::value ViewerKey::ToJSON() const { return internal::WriteRecord(*this); }

Result<ViewerKey> ViewerKey::FromJSON(const json::value& v) {
  if (v.is_null()) return Error("protect: malformed viewer key");
  return internal::ReadRecord<ViewerKey>(v, "viewer key");
}

// ---- links ----

std::string SecureLink(std::string_view base, std::string_view id, ByteView link_key) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/m/" + ToLowerSimple(id) + "#" + Base64URLEncode(link_key);
}

namespace {
// The host of scheme://[userinfo@]host[:port][/...], brackets of an IPv6 literal removed.
std::optional<std::string> HostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  for (char c : url.substr(0, scheme))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  std::string_view auth = url.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}
}  // namespace

std::string LinkHost(std::string_view address) {
  if (auto h = HostOf(address)) return *h;
  if (auto h = HostOf(config::kViewerBase)) return *h;
  return std::string(config::kViewerBase);
}

}  // namespace corvane::protect
