#include "protect/pairing.h"

#include <cstdio>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "protect/record_codec.h"

namespace corvane::protect {
namespace {

constexpr uint64_t kCodeModulus = 1000000;

}  // namespace

Bytes PairCommit(std::string_view account, ByteView ed_pub, ByteView enc_pub, ByteView r) {
  internal::Signable b(kPairCommitTag);
  b.Field(ToLowerSimple(account));
  b.Field(ed_pub);
  b.Field(enc_pub);
  b.Field(r);
  return crypto::SHA256(b.Take());
}

std::string PairCode(std::string_view account, ByteView ed_pub, ByteView enc_pub, ByteView r,
                     ByteView nonce) {
  internal::Signable b(kPairCodeTag);
  b.Field(ToLowerSimple(account));
  b.Field(ed_pub);
  b.Field(enc_pub);
  b.Field(r);
  b.Field(nonce);
  Bytes d = crypto::SHA256(b.Take());
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < d.size(); ++i) v = (v << 8) | d[i];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % kCodeModulus));
  return buf;
}

Bytes PairListSignable(std::string_view account, int64_t ts) {
  internal::Signable b(kPairListTag);
  b.Field(ToLowerSimple(account));
  b.Time(ts);
  return b.Take();
}

Bytes PairNonceSignable(std::string_view account, std::string_view id, ByteView nonce,
                        int64_t ts) {
  internal::Signable b(kPairNonceTag);
  b.Field(ToLowerSimple(account));
  b.Field(id);
  b.Field(nonce);
  b.Time(ts);
  return b.Take();
}

Bytes PairCloseSignable(std::string_view account, std::string_view id, int64_t ts) {
  internal::Signable b(kPairCloseTag);
  b.Field(ToLowerSimple(account));
  b.Field(id);
  b.Time(ts);
  return b.Take();
}

json::value PairRequest::ToJSON() const {
  const PairRequest& r = *this;
  json::object o;
  o["id"] = r.ID;
  o["account"] = r.Account;
  o["email"] = r.Email;
  o["name"] = r.Name;
  o["ed_pub"] = Base64Encode(r.EdPub);
  o["enc_pub"] = Base64Encode(r.EncPub);
  o["commit"] = Base64Encode(r.Commit);
  if (!r.Nonce.empty()) o["nonce"] = Base64Encode(r.Nonce);
  if (!r.Reveal.empty()) o["reveal"] = Base64Encode(r.Reveal);
  if (r.Closed) o["closed"] = true;
  o["created_nano"] = std::to_string(r.Created);
  return json::value(std::move(o));
}

Result<PairRequest> PairRequest::FromJSON(const json::value& v) {
  PairRequest r;
  internal::Reader in(v, "pairing request");
  in.Text("id", r.ID);
  in.Text("account", r.Account);
  in.Text("email", r.Email);
  in.Text("name", r.Name);
  in.Base64("ed_pub", r.EdPub);
  in.Base64("enc_pub", r.EncPub);
  in.Base64("commit", r.Commit);
  in.Base64("nonce", r.Nonce);
  in.Base64("reveal", r.Reveal);
  in.Time("created_nano", r.Created);
  if (!in.ok()) return in.error();
  if (auto it = v.as_object().find("closed"); it != v.as_object().end() && !it->value().is_null()) {
    if (!it->value().is_bool())
      return Error("protect: pairing request: \"closed\" must be true or false");
    r.Closed = it->value().as_bool();
  }
  return r;
}

json::value PairSigned::ToJSON() const {
  const PairSigned& s = *this;
  json::object o;
  o["account"] = s.Account;
  o["account_pub"] = Base64Encode(s.AccountPub);
  if (!s.ID.empty()) o["id"] = s.ID;
  if (!s.Nonce.empty()) o["nonce"] = Base64Encode(s.Nonce);
  o["ts_nano"] = std::to_string(s.TsNano);
  o["signature"] = Base64Encode(s.Signature);
  return json::value(std::move(o));
}

Result<PairSigned> PairSigned::FromJSON(const json::value& v) {
  PairSigned s;
  internal::Reader in(v, "signed pairing request");
  in.Text("account", s.Account);
  in.Base64("account_pub", s.AccountPub);
  in.Text("id", s.ID);
  in.Base64("nonce", s.Nonce);
  in.Time("ts_nano", s.TsNano);
  in.Base64("signature", s.Signature);
  if (!in.ok()) return in.error();
  return s;
}

}  // namespace corvane::protect
