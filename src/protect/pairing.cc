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
  c.Text("id", r.ID);
  c.Text("account", r.Account);
  c.Text("email", r.Email);
  c.Text("name", r.Name);
  c.Base64("ed_pub", r.EdPub);
  c.Base64("enc_pub", r.EncPub);
  c.Base64("commit", r.Commit);
  c.Base64("nonce", r.Nonce, Empty::kOmit);
  c.Base64("reveal", r.Reveal, Empty::kOmit);
  c.Flag("closed", r.Closed, Empty::kOmit);
  c.Time("created_nano", r.Created);
}

template <typename Codec, typename Self>
void PairSigned::Fields(Codec& c, Self& s) {
  using internal::Empty;
  c.Text("account", s.Account);
  c.Base64("account_pub", s.AccountPub);
  c.Text("id", s.ID, Empty::kOmit);
  c.Base64("nonce", s.Nonce, Empty::kOmit);
  c.Time("ts_nano", s.TsNano);
  c.Base64("signature", s.Signature);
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
