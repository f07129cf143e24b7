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

template <typename Codec, typename Self>
void PairRequest::Fields(Codec& c, Self& r) {
  using internal::Empty;
  c.Text("id", r.id);
  c.Text("account", r.account);
  c.Text("email", r.email);
  c.Text("name", r.name);
  c.Base64("ed_pub", r.ed_pub);
  c.Base64("enc_pub", r.enc_pub);
  c.Base64("commit", r.commit);
  c.Base64("nonce", r.nonce, Empty::kOmit);
  c.Base64("reveal", r.reveal, Empty::kOmit);
  c.Flag("closed", r.closed, Empty::kOmit);
  c.Time("created_nano", r.created);
}

template <typename Codec, typename Self>
void PairSigned::Fields(Codec& c, Self& s) {
  using internal::Empty;
  c.Text("account", s.account);
  c.Base64("account_pub", s.account_pub);
  c.Text("id", s.id, Empty::kOmit);
  c.Base64("nonce", s.nonce, Empty::kOmit);
  c.Time("ts_nano", s.ts_nano);
  c.Base64("signature", s.signature);
}

json::value PairRequest::ToJSON() const { return internal::WriteRecord(*this); }
Result<PairRequest> PairRequest::FromJSON(const json::value& v) {
  return internal::ReadRecord<PairRequest>(v, "pairing request");
}
json::value PairSigned::ToJSON() const { return internal::WriteRecord(*this); }
Result<PairSigned> PairSigned::FromJSON(const json::value& v) {
  return internal::ReadRecord<PairSigned>(v, "signed pairing request");
}

}  // namespace corvane::protect
