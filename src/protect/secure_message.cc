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

void putU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void appendField(Bytes& out, ByteView b) {
  putU32(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A list of texts: missing or null, or a list of strings only.
bool textListOk(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return false;
  }
  return true;
}

Result<const json::object*> objectOf(const json::value& v, std::string_view what) {
  if (!v.is_object()) return Error("protect: " + std::string(what) + " must be a JSON object");
  return &v.as_object();
}

std::string formatSent(int64_t now) {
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
  putU32(len_iv, static_cast<uint32_t>(iv.size()));
  putU32(len_ct, static_cast<uint32_t>(ct.size()));
  return sha512Trunc({AsBytes(kSecureContentTag), len_iv, iv, len_ct, ct});
}

std::string LinkCheck(ByteView data) { return HexEncode(crypto::SHA256(data)); }

Bytes LinkAuthenticator(ByteView link_key) {
  return crypto::SHA256(concat({AsBytes(kSecureLinkAuthTag), link_key}));
}

Result<Bytes> PassKey(std::string_view passphrase, ByteView salt) {
  if (passphrase.empty()) return Bytes(32, 0);
  Bytes full_salt = concat({AsBytes(kSecurePassTag), salt});
  return crypto::PBKDF2SHA256(AsBytes(passphrase), full_salt, kPassKeyRounds, 32);
}

Bytes OpenKey(ByteView link_key, ByteView server_key, ByteView pass_key) {
  return crypto::SHA256(concat({AsBytes(kSecureOpenTag), link_key, server_key, pass_key}));
}

std::string KeyCommit(ByteView content_key) {
  return HexEncode(crypto::SHA256(concat({AsBytes(kSecureKeyCommitTag), content_key})));
}

Result<Bytes> wrapUnder(ByteView key, ByteView secret) {
  auto sealed = keywrap::AESSeal(key, secret);
  if (!sealed) return sealed.error();
  return concat({sealed->nonce, sealed->ciphertext});
}

std::string addressOf(ByteView pub) { return HexEncode(HashKey(pub)); }

std::string NormalizePassphrase(std::string_view text) { return NFC(TrimSpace(text)); }

bool isLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- JSON forms ----

using internal::Empty;

template <typename Codec, typename Self>
void SecureAttachment::Fields(Codec& c, Self& a) {
  c.Text("name", a.Name);
  c.Text("type", a.Type, Empty::kOmit);
  c.Base64("data", a.Data);
}

template <typename Codec, typename Self>
void SecurePayload::Fields(Codec& c, Self& p) {
  c.Text("from", p.From);
  c.Text("from_name", p.FromName, Empty::kOmit);
  c.Texts("to", p.To);
  c.Texts("cc", p.Cc, Empty::kOmit);
  c.Text("subject", p.Subject);
  c.Text("body", p.Body);
  c.Text("sent", p.Sent);
  c.Values("attachments", p.Attachments, Empty::kOmit);
  c.Text("ref", p.Ref, Empty::kOmit);
}

template <typename Codec, typename Self>
void SecureGate::Fields(Codec& c, Self& g) {
  c.Base64("gateway_pub", g.GatewayPub);
  c.Base64("viewer_pub", g.ViewerPub);
  c.Base64("box", g.Box);
}

template <typename Codec, typename Self>
void GateSecret::Fields(Codec& c, Self& s) {
  c.Base64("k", s.KServer);
  c.Base64("r", s.KRcpt);
  c.Text("link", s.LinkCheck);
  c.Texts("to", s.Recipients);
  c.Texts("hidden", s.Hidden, Empty::kOmit);
  c.Text("record", s.Record);
  c.Text("pad", s.Pad, Empty::kOmit);
}

// "v" leads and is a JSON integer; the rest follow the field list.
template <typename Codec, typename Self>
void SecureMessage::Fields(Codec& c, Self& m) {
  c.Text("id", m.ID);
  c.Text("sender", m.Sender);
  c.Base64("sender_pub", m.SenderPub);
  c.Text("from_email", m.FromEmail);
  c.Base64("reply_pub", m.ReplyPub);
  c.Flag("pass", m.Pass, Empty::kOmit);
  c.Time("ts_nano", m.TsNano);
  c.Time("expires_nano", m.ExpiresNano);
  c.Values("gates", m.Gates);
  c.Base64("iv", m.IV);
  c.Base64("ct", m.CT);
  c.Base64("wrap_link", m.WrapLink);
  c.Base64("wrap_sender", m.WrapSender);
  c.Text("key_commit", m.KeyCommit);
  c.Base64("signature", m.Signature);
}

json::value SecureAttachment::ToJSON() const { return internal::WriteRecord(*this); }
Result<SecureAttachment> SecureAttachment::FromJSON(const json::value& v) {
  return internal::ReadRecord<SecureAttachment>(v, "secure attachment");
}

json::value SecurePayload::ToJSON() const { return internal::WriteRecord(*this); }
Result<SecurePayload> SecurePayload::FromJSON(const json::value& v) {
  auto o = objectOf(v, "secure payload");
  if (!o) return o.error();
  if (!textListOk(**o, "to") || !textListOk(**o, "cc"))
    return Error("protect: secure payload recipients must be lists of texts");
  return internal::ReadRecord<SecurePayload>(v, "secure payload");
}

json::value SecureGate::ToJSON() const { return internal::WriteRecord(*this); }
Result<SecureGate> SecureGate::FromJSON(const json::value& v) {
  return internal::ReadRecord<SecureGate>(v, "secure gate");
}

json::value GateSecret::ToJSON() const { return internal::WriteRecord(*this); }
Result<GateSecret> GateSecret::FromJSON(const json::value& v) {
  auto o = objectOf(v, "gate secret");
  if (!o) return o.error();
  if (!textListOk(**o, "to") || !textListOk(**o, "hidden"))
    return Error("protect: gate secret recipients must be lists of texts");
  return internal::ReadRecord<GateSecret>(v, "gate secret");
}

json::value SecureMessage::ToJSON() const {
  internal::Writer w;
  w.object()["v"] = V;
  Fields(w, *this);
  return w.Take();
}

Result<SecureMessage> SecureMessage::FromJSON(const json::value& v) {
  if (v.is_null()) return Error(kNilMessage);
  auto o = objectOf(v, "secure message");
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
  if (m) m->V = version;
  return m;
}

// ---- the record ----

namespace {
// The layouts with ContentHash(IV, CT) given: hashing a large CT once serves every layout.
Bytes coreWith(const SecureMessage& m, std::string_view prefix, ByteView content_hash) {
  internal::Signable s(prefix);
  s.Field(m.Sender).Field(m.SenderPub).Field(m.FromEmail).Field(m.ReplyPub).Flag(m.Pass);
  s.Time(m.TsNano).Time(m.ExpiresNano);
  s.Field(content_hash).Field(m.WrapLink).Field(m.WrapSender).Field(m.KeyCommit);
  return s.Take();
}

Bytes signableWith(const SecureMessage& m, ByteView content_hash) {
  Bytes out = coreWith(m, kSecureTag, content_hash);
  putU32(out, static_cast<uint32_t>(m.Gates.size()));
  for (const auto& g : m.Gates) {
    appendField(out, g.GatewayPub);
    appendField(out, g.ViewerPub);
    appendField(out, g.Box);
  }
  return out;
}
}  // namespace

Bytes SecureMessage::core(std::string_view prefix) const {
  return coreWith(*this, prefix, ContentHash(IV, CT));
}

Bytes SecureMessage::RecordHash() const { return sha512Trunc({core(kSecureRecordTag)}); }

Bytes SecureMessage::Signable() const { return signableWith(*this, ContentHash(IV, CT)); }

std::string SecureMessage::DeriveID() const { return HexEncode(sha512Trunc({Signable()})); }

size_t SecureMessage::Size() const {
  size_t n = CT.size() + IV.size() + WrapLink.size() + WrapSender.size() + 512;
  for (const auto& g : Gates) n += g.Box.size() + 64;
  return n;
}

Status SecureMessage::Verify() const {
  if (V != 1) return Error("protect: secure message version " + std::to_string(V) +
                           " is not supported");
  if (SenderPub.size() != 32 || ReplyPub.size() != 32)
    return Error("protect: bad key length in secure message");
  if (Sender != addressOf(SenderPub))
    return Error("protect: sender address is not the hash of its key");
  if (!ValidEmail(FromEmail) || NormalizeEmail(FromEmail) != FromEmail)
    return Error("protect: invalid sender address in secure message");
  if (TsNano <= 0 || ExpiresNano <= TsNano)
    return Error("protect: secure message expires before it was sent");
  const uint64_t lifetime = internal::Span(TsNano, ExpiresNano);
  if (lifetime < static_cast<uint64_t>(kSecureMinLifetime) ||
      lifetime > static_cast<uint64_t>(kSecureMaxLifetime))
    return Error("protect: secure message lifetime out of bounds");
  if (Gates.empty() || Gates.size() > kSecureMaxGates)
    return Error("protect: secure message has no gate, or too many");
  std::set<Bytes> seen;
  for (const auto& g : Gates) {
    if (g.GatewayPub.size() != 32 || g.ViewerPub.size() != 32 || g.Box.empty() ||
        g.Box.size() > kSecureMaxBox)
      return Error("protect: malformed gate in secure message");
    if (!seen.insert(g.GatewayPub).second)
      return Error("protect: secure message is sealed twice for one gateway");
  }
  if (IV.size() != 12 || CT.size() < kSecureMinCT || CT.size() > kSecureMaxCT)
    return Error("protect: secure message content out of bounds");
  if (WrapLink.size() != kSecureWrapLinkSize || WrapSender.size() != kSecureWrapSenderSize)
    return Error("protect: malformed key wraps in secure message");
  if (!isLowerHex64(KeyCommit))
    return Error("protect: malformed key commitment in secure message");
  const Bytes signable = Signable();
  if (ID != HexEncode(sha512Trunc({signable})))
    return Error("protect: secure message id does not match its contents");
  if (!crypto::Verify(signable, Signature, SenderPub))
    return Error("protect: secure message signature verification failed");
  return Ok();
}

Status VerifySecureMessage(const SecureMessage* m) {
  if (m == nullptr) return Error(kNilMessage);
  return m->Verify();
}

// ---- building ----

Result<std::vector<std::string>> normalizeRecipients(const std::vector<std::string>& addresses,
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

std::string padGateSecret(GateSecret s) {
  s.Pad.clear();
  std::string text = corvane::ToJSON(s.ToJSON());
  if (text.size() >= kUnpaddedLimit) return text;
  s.Pad.assign(kUnpaddedLimit - text.size(), ' ');
  return corvane::ToJSON(s.ToJSON());
}

Result<BuiltSecureMessage> BuildSecureMessage(const SecureBuildInput& in) {
  if (!in.Payload || in.Signing.size() != 64 || in.ReplyPub.size() != 32)
    return Error(kIncomplete);
  auto hidden = normalizeRecipients(in.Hidden, /*may_be_empty=*/true);
  if (!hidden) return hidden.error();
  auto visible = normalizeRecipients(in.Recipients, /*may_be_empty=*/!hidden->empty());
  if (!visible) return visible.error();
  std::erase_if(*hidden, [&](const std::string& h) {
    return std::find(visible->begin(), visible->end(), h) != visible->end();
  });
  if (visible->size() + hidden->size() > kSecureMaxRecipients) return Error(kTooManyRecipients);
  if (in.Gateways.empty()) return Error(kNoGateway);

  const int64_t lifetime = in.Lifetime == 0 ? kSecureDefaultLifetime : in.Lifetime;
  if (lifetime < kSecureMinLifetime || lifetime > kSecureMaxLifetime) return Error(kBadExpiry);
  const int64_t now = in.Now == 0 ? NowUnixNano() : in.Now;
  if (now > INT64_MAX - lifetime) return Error(kBadExpiry);
  const std::string from = NormalizeEmail(in.From);
  if (!ValidEmail(from)) return Error("protect: the sender's address is not an e-mail address");

  SecurePayload payload = *in.Payload;
  if (!payload.From.empty()) {
    if (NormalizeEmail(payload.From) != from)
      return Error("protect: the message names another sender than the key sending it");
  } else {
    payload.From = from;
  }
  if (payload.Attachments.size() > kSecureMaxFiles)
    return Error("protect: a secure message can carry at most 20 files");
  if (payload.Sent.empty()) payload.Sent = formatSent(now);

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
  m.IV = std::move(sealed->nonce);
  m.CT = std::move(sealed->ciphertext);
  const Bytes content_hash = ContentHash(m.IV, m.CT);
  const std::string pass = NormalizePassphrase(in.Passphrase);
  auto pass_key = PassKey(pass, content_hash);
  if (!pass_key) return pass_key.error();
  Bytes open_key = OpenKey(link_key, server_key, *pass_key);
  auto wrap_link = wrapUnder(open_key, *content_key);
  SecureWipe(open_key);
  SecureWipe(*pass_key);
  if (!wrap_link) return wrap_link.error();
  auto wrap_sender = keywrap::SealBytes(AsBytes(kSecureSenderTag), *content_key, in.ReplyPub);
  if (!wrap_sender) return wrap_sender.error();

  m.V = 1;
  m.SenderPub.assign(in.Signing.begin() + 32, in.Signing.end());
  m.Sender = addressOf(m.SenderPub);
  m.FromEmail = from;
  m.ReplyPub = in.ReplyPub;
  m.Pass = !pass.empty();
  m.TsNano = now;
  m.ExpiresNano = now + lifetime;
  m.WrapLink = std::move(*wrap_link);
  m.WrapSender = std::move(*wrap_sender);
  m.KeyCommit = KeyCommit(*content_key);
  SecureWipe(*content_key);

  GateSecret secret;
  secret.KServer = server_key;
  secret.KRcpt = rcpt_key;
  secret.LinkCheck = LinkCheck(LinkAuthenticator(link_key));
  secret.Recipients = std::move(*visible);
  secret.Hidden = std::move(*hidden);
  secret.Record = HexEncode(sha512Trunc({coreWith(m, kSecureRecordTag, content_hash)}));
  std::string padded = padGateSecret(std::move(secret));
  for (const ViewerKey& gw : in.Gateways) {
    auto box = keywrap::SealBytes(AsBytes(kSecureGateTag), AsBytes(padded), gw.ViewerPub);
    if (!box) {
      SecureWipe(padded);
      return box.error();
    }
    m.Gates.push_back(SecureGate{gw.GatewayPub, gw.ViewerPub, std::move(*box)});
  }
  SecureWipe(padded);
  SecureWipe(keys[1]);
  SecureWipe(keys[2]);

  const Bytes signable = signableWith(m, content_hash);
  m.ID = HexEncode(sha512Trunc({signable}));
  Bytes seed(in.Signing.begin(), in.Signing.begin() + 32);
  auto signer = crypto::Ed25519Key::FromSeed(seed);
  SecureWipe(seed);
  if (!signer) return signer.error();
  if (signer->Public() != m.SenderPub) return Error(kIncomplete);
  m.Signature = signer->Sign(signable);
  if (auto ok = m.Verify(); !ok) return ok.error();
  return BuiltSecureMessage{std::move(m), link_key};
}

// ---- opening ----

Result<SecurePayload> openPayload(const SecureMessage& m, ByteView content_key) {
  if (KeyCommit(content_key) != ToLowerSimple(m.KeyCommit))
    return Error("protect: the key does not match the one the sender committed to");
  auto plain = keywrap::AESOpen(content_key, m.IV, m.CT);
  if (!plain) return Error("protect: the message could not be decrypted");
  auto v = ParseJSON(AsString(*plain));
  SecureWipe(*plain);
  if (!v) return Error("protect: the decrypted message is not readable");
  auto p = SecurePayload::FromJSON(*v);
  if (!p) return Error("protect: the decrypted message is not readable");
  return p;
}

Result<SecurePayload> OpenSecureAsSender(const SecureMessage& m, ByteView scalar, ByteView pub) {
  auto key = keywrap::Open(AsBytes(kSecureSenderTag), m.WrapSender, scalar, pub);
  if (!key) return Error("protect: this message was not sent with your key");
  auto p = openPayload(m, *key);
  SecureWipe(*key);
  return p;
}

// ---- revocation and viewer keys ----

Bytes SecureRevocation::Signable() const {
  internal::Signable s(kSecureRevokeTag);
  s.Field(ID).Field(Sender).Field(SenderPub).Time(TsNano);
  return s.Take();
}

template <typename Codec, typename Self>
void SecureRevocation::Fields(Codec& c, Self& r) {
  c.Text("id", r.ID);
  c.Text("sender", r.Sender);
  c.Base64("sender_pub", r.SenderPub);
  c.Time("ts_nano", r.TsNano);
  c.Base64("signature", r.Signature);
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
  r.SenderPub.assign(signing.begin() + 32, signing.end());
  r.ID = ToLowerSimple(id);
  r.Sender = addressOf(r.SenderPub);
  r.TsNano = ts_nano;
  Bytes seed(signing.begin(), signing.begin() + 32);
  auto key = crypto::Ed25519Key::FromSeed(seed);
  SecureWipe(seed);
  if (!key) return key.error();
  r.Signature = key->Sign(r.Signable());
  return r;
}

Bytes ViewerKey::Signable() const {
  internal::Signable s(kViewerKeyTag);
  s.Field(GatewayPub).Field(ViewerPub).Field(ToLowerSimple(TrimSpace(Domain))).Time(TsNano);
  return s.Take();
}

Status ViewerKey::Verify() const {
  if (GatewayPub.size() != 32 || ViewerPub.size() != 32 || TsNano <= 0 ||
      Domain.size() > kMaxViewerDomain)
    return Error("protect: malformed viewer key");
  if (!crypto::Verify(Signable(), Signature, GatewayPub))
    return Error("protect: viewer key signature verification failed");
  return Ok();
}

template <typename Codec, typename Self>
void ViewerKey::Fields(Codec& c, Self& k) {
  c.Base64("gateway_pub", k.GatewayPub);
  c.Base64("viewer_pub", k.ViewerPub);
  c.Text("domain", k.Domain);
  c.Time("ts_nano", k.TsNano);
  c.Base64("signature", k.Signature);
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
std::optional<std::string> hostOf(std::string_view url) {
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

std::string linkHost(std::string_view address) {
  if (auto h = hostOf(address)) return *h;
  if (auto h = hostOf(config::kViewerBase)) return *h;
  return std::string(config::kViewerBase);
}

}  // namespace corvane::protect
