#include "protect/secure_message.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "protect/email.h"
#include "protect/hash.h"
#include "protect/record_codec.h"
#include "protect/secure_keys.h"

namespace corvane::protect {
namespace {

constexpr char kNilMessage[] = "protect: nil secure message";
constexpr size_t kMaxViewerDomain = 253;

void PutU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void AppendField(Bytes& out, ByteView b) {
  PutU32(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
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

}  // namespace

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

namespace internal {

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

}  // namespace internal

Bytes SecureMessage::core(std::string_view prefix) const {
  return internal::CoreWith(*this, prefix, ContentHash(iv, ct));
}

Bytes SecureMessage::RecordHash() const { return SHA512Trunc({core(kSecureRecordTag)}); }

Bytes SecureMessage::Signable() const { return internal::SignableWith(*this, ContentHash(iv, ct)); }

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

}  // namespace corvane::protect
