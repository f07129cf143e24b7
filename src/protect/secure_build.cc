/*
 * Turns a payload, recipients and gateways into a signed secure message, and creates the sender's
 * signed withdrawal. BuildSecureMessage checks its input first, encrypts the payload under a fresh
 * content key, and wraps that key once for the link and once for the sender. A padded gate secret
 * is then sealed to each gateway, and the identifier and signature come last because they cover
 * what was filled in before. The link key goes back to the caller beside the message and is not
 * stored in it.
 */
#include "protect/secure_build.h"

#include <set>

#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "keywrap/keywrap.h"
#include "protect/email.h"
#include "protect/hash.h"
#include "protect/secure_keys.h"

namespace corvane::protect {
namespace {

constexpr char kIncomplete[] = "protect: incomplete secure message";
constexpr char kNoGateway[] = "protect: no gateway can open secure messages right now";
constexpr char kBadExpiry[] = "protect: that expiry is out of bounds";
constexpr char kTooManyRecipients[] = "protect: a secure message can have at most 20 recipients";
// The largest unpadded size that still leaves room for the pad member itself.
constexpr size_t kUnpaddedLimit = kGateSecretSize - 9;  // ,"pad":"" is 9 bytes of syntax

std::string FormatSent(int64_t now) {
  TimePoint t = TimePoint::FromUnixNano(now);
  // Drops the fraction, so the text carries whole seconds.
  t.nanos = 0;
  return FormatRFC3339(t, 0);
}

}  // namespace

// ---- building ----

Result<std::vector<std::string>> NormalizeRecipients(const std::vector<std::string>& addresses,
                                                     bool may_be_empty) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& raw : addresses) {
    std::string a = NormalizeEmail(raw);
    // Blank entries and repeats are skipped before validation. Two spellings with the same normal
    // form count once, and the first keeps its place.
    if (a.empty() || taken.count(a) != 0) continue;
    // One bad address fails the whole list, and the error quotes it as it was typed.
    if (!ValidEmail(a))
      return Error("protect: " + QuoteText(raw, {.name_controls = false}) +
                   " is not an e-mail address");
    taken.insert(a);
    out.push_back(std::move(a));
  }
  if (out.empty() && !may_be_empty) return Error("protect: a secure message needs a recipient");
  // Checked after duplicates are gone, so 25 entries naming 20 different addresses pass.
  if (out.size() > kSecureMaxRecipients) return Error(kTooManyRecipients);
  return out;
}

std::string PadGateSecret(GateSecret s) {
  s.pad.clear();
  std::string text = corvane::ToJSON(s.ToJSON());
  if (text.size() >= kUnpaddedLimit) return text;
  // The pad fills the exact remainder: with n bytes of text, n + 9 + (kUnpaddedLimit - n) is
  // kGateSecretSize. Spaces need no JSON escaping, so each adds one byte.
  s.pad.assign(kUnpaddedLimit - text.size(), ' ');
  return corvane::ToJSON(s.ToJSON());
}

Result<BuiltSecureMessage> BuildSecureMessage(const SecureBuildInput& in) {
  if (!in.payload || in.signing.size() != 64 || in.reply_pub.size() != 32)
    return Error(kIncomplete);
  // The hidden list goes first because its result decides whether the visible one may be empty: a
  // message needs at least one recipient across both.
  auto hidden = NormalizeRecipients(in.hidden, /*may_be_empty=*/true);
  if (!hidden) return hidden.error();
  auto visible = NormalizeRecipients(in.recipients, /*may_be_empty=*/!hidden->empty());
  if (!visible) return visible.error();
  // An address in both lists stays visible only, so it is neither stored nor counted twice.
  std::erase_if(*hidden, [&](const std::string& h) {
    return std::find(visible->begin(), visible->end(), h) != visible->end();
  });
  // Each list was limited on its own; 15 visible and 10 hidden pass there and are refused here.
  if (visible->size() + hidden->size() > kSecureMaxRecipients) return Error(kTooManyRecipients);
  if (in.gateways.empty()) return Error(kNoGateway);

  const int64_t lifetime = in.lifetime == 0 ? kSecureDefaultLifetime : in.lifetime;
  if (lifetime < kSecureMinLifetime || lifetime > kSecureMaxLifetime) return Error(kBadExpiry);
  const int64_t now = in.now == 0 ? NowUnixNano() : in.now;
  // Makes sure that now + lifetime, computed further down, cannot overflow.
  if (now > INT64_MAX - lifetime) return Error(kBadExpiry);
  const std::string from = NormalizeEmail(in.from);
  if (!ValidEmail(from)) return Error("protect: the sender's address is not an e-mail address");

  SecurePayload payload = *in.payload;
  if (!payload.from.empty()) {
    // Compares normal forms, so a different spelling of the sender's address is accepted and stays
    // in the payload as given.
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
  // Wiped before the result is checked, so the plaintext is cleared on failure too.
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
  // These are references into keys, not copies, so wiping an element also wipes what its name
  // refers to.
  const Bytes& link_key = keys[0];
  const Bytes& server_key = keys[1];
  const Bytes& rcpt_key = keys[2];

  SecureMessage m;
  m.iv = std::move(sealed->nonce);
  m.ct = std::move(sealed->ciphertext);
  // Ties later values to this ciphertext: it salts the passphrase key and goes into the gate
  // record and the signed bytes.
  const Bytes content_hash = ContentHash(m.iv, m.ct);
  const std::string pass = NormalizePassphrase(in.passphrase);
  auto pass_key = PassKey(pass, content_hash);
  if (!pass_key) return pass_key.error();
  // Opening through the link takes all three parts: the link key, the server key and the
  // passphrase key.
  Bytes open_key = OpenKey(link_key, server_key, *pass_key);
  auto wrap_link = WrapUnder(open_key, *content_key);
  SecureWipe(open_key);
  SecureWipe(*pass_key);
  if (!wrap_link) return wrap_link.error();
  // A second wrap of the same content key, for the holder of the reply key, which needs no link
  // key or passphrase.
  auto wrap_sender = keywrap::SealBytes(AsBytes(kSecureSenderTag), *content_key, in.reply_pub);
  if (!wrap_sender) return wrap_sender.error();

  m.v = 1;
  m.sender_pub.assign(in.signing.begin() + 32, in.signing.end());
  m.sender = AddressOf(m.sender_pub);
  m.from_email = from;
  m.reply_pub = in.reply_pub;
  // Tested after normalising, so a passphrase of spaces alone counts as none.
  m.pass = !pass.empty();
  m.ts_nano = now;
  m.expires_nano = now + lifetime;
  m.wrap_link = std::move(*wrap_link);
  m.wrap_sender = std::move(*wrap_sender);
  // Must come before the wipe on the next line.
  m.key_commit = KeyCommit(*content_key);
  SecureWipe(*content_key);

  GateSecret secret;
  secret.k_server = server_key;
  secret.k_rcpt = rcpt_key;
  // Gateways receive a hash derived from the link key, not the key itself.
  secret.link_check = LinkCheck(LinkAuthenticator(link_key));
  secret.recipients = std::move(*visible);
  secret.hidden = std::move(*hidden);
  // Computed while m has no gates, identifier or signature yet; the core fields must already be
  // final here.
  secret.record = HexEncode(SHA512Trunc({internal::CoreWith(m, kSecureRecordTag, content_hash)}));
  std::string padded = PadGateSecret(std::move(secret));
  // Every gateway gets the same padded text under its own key, and one failed box fails the whole
  // build.
  for (const ViewerKey& gw : in.gateways) {
    auto box = keywrap::SealBytes(AsBytes(kSecureGateTag), AsBytes(padded), gw.viewer_pub);
    if (!box) {
      SecureWipe(padded);
      return box.error();
    }
    m.gates.push_back(SecureGate{gw.gateway_pub, gw.viewer_pub, std::move(*box)});
  }
  SecureWipe(padded);
  // The gate secret took copies, so both can go now. keys[0] must stay, since link_key is returned
  // from it.
  SecureWipe(keys[1]);
  SecureWipe(keys[2]);

  // Taken once the gates are in place. The identifier hashes these bytes and the signature covers
  // them, so a signed field must not change after this.
  const Bytes signable = internal::SignableWith(m, content_hash);
  m.id = HexEncode(SHA512Trunc({signable}));
  Bytes seed(in.signing.begin(), in.signing.begin() + 32);
  auto signer = crypto::Ed25519Key::FromSeed(seed);
  SecureWipe(seed);
  if (!signer) return signer.error();
  // Refuses a signing key whose stored public half does not belong to its seed.
  if (signer->Public() != m.sender_pub) return Error(kIncomplete);
  m.signature = signer->Sign(signable);
  // Runs the message through its own verification, so one that fails it is never returned.
  if (auto ok = m.Verify(); !ok) return ok.error();
  return BuiltSecureMessage{std::move(m), link_key};
}

Result<SecureRevocation> NewSecureRevocation(ByteView signing, std::string_view id,
                                             int64_t ts_nano) {
  if (signing.size() != 64) return Error(kIncomplete);
  SecureRevocation r;
  r.sender_pub.assign(signing.begin() + 32, signing.end());
  // Message identifiers are lower-case hex, so one passed in capitals still names the same
  // message.
  r.id = ToLowerSimple(id);
  r.sender = AddressOf(r.sender_pub);
  r.ts_nano = ts_nano;
  Bytes seed(signing.begin(), signing.begin() + 32);
  auto key = crypto::Ed25519Key::FromSeed(seed);
  SecureWipe(seed);
  if (!key) return key.error();
  // Signed last, after the other fields are set.
  r.signature = key->Sign(r.Signable());
  return r;
}

}  // namespace corvane::protect
