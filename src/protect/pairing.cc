#include "protect/pairing.h"

#include <charconv>
#include <cstdio>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace corvane::protect {
namespace {

constexpr uint64_t kCodeModulus = 1000000;

// Builds signable bytes: a raw tag, then fields in order.
class Signable {
 public:
  explicit Signable(std::string_view tag) { out_.insert(out_.end(), tag.begin(), tag.end()); }
  void Field(ByteView b) {
    uint32_t n = static_cast<uint32_t>(b.size());
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(n >> shift));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void Field(std::string_view s) { Field(AsBytes(s)); }
  void Time(int64_t ts) {
    uint64_t v = static_cast<uint64_t>(ts);  // two's complement
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

Result<int64_t> decimalTime(const json::object& obj, std::string_view key,
                            std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end()) return int64_t{0};
  const std::string err = "protect: bad " + std::string(what) + ": \"" + std::string(key) +
                          "\" must be a decimal string";
  if (!it->value().is_string()) return Error(err);
  const json::string& s = it->value().as_string();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return Error(err);
  return v;
}

// Reads members into fields, keeping the first error with the record's name in front.
class Reader {
 public:
  Reader(const json::object& o, std::string_view what)
      : o_(o), prefix_("protect: bad " + std::string(what) + ": "), what_(what) {}
  void Text(std::string_view key, std::string& out) {
    if (!err_.text().empty()) return;
    auto s = GetString(o_, key);
    if (s) out = std::move(*s); else err_ = s.error().Wrap(prefix_);
  }
  void Base64(std::string_view key, Bytes& out) {
    if (!err_.text().empty()) return;
    auto b = GetBase64(o_, key);
    if (b) out = std::move(*b); else err_ = b.error().Wrap(prefix_);
  }
  void Flag(std::string_view key, bool& out) {
    if (!err_.text().empty()) return;
    auto b = GetBool(o_, key);
    if (b) out = *b; else err_ = b.error().Wrap(prefix_);
  }
  void Time(std::string_view key, int64_t& out) {
    if (!err_.text().empty()) return;
    auto t = decimalTime(o_, key, what_);
    if (t) out = *t; else err_ = t.error();
  }
  const Error& error() const { return err_; }
  bool ok() const { return err_.text().empty(); }

 private:
  const json::object& o_;
  std::string prefix_;
  std::string what_;
  Error err_;
};

}  // namespace

Bytes PairCommit(std::string_view account, ByteView ed_pub, ByteView enc_pub, ByteView r) {
  Signable b(kPairCommitTag);
  b.Field(ToLowerSimple(account));
  b.Field(ed_pub);
  b.Field(enc_pub);
  b.Field(r);
  return crypto::SHA256(b.Take());
}

std::string PairCode(std::string_view account, ByteView ed_pub, ByteView enc_pub, ByteView r,
                     ByteView nonce) {
  Signable b(kPairCodeTag);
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
  Signable b(kPairListTag);
  b.Field(ToLowerSimple(account));
  b.Time(ts);
  return b.Take();
}

Bytes PairNonceSignable(std::string_view account, std::string_view id, ByteView nonce,
                        int64_t ts) {
  Signable b(kPairNonceTag);
  b.Field(ToLowerSimple(account));
  b.Field(id);
  b.Field(nonce);
  b.Time(ts);
  return b.Take();
}

Bytes PairCloseSignable(std::string_view account, std::string_view id, int64_t ts) {
  Signable b(kPairCloseTag);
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
  if (!v.is_object()) return Error("protect: bad pairing request: not a JSON object");
  PairRequest r;
  Reader in(v.as_object(), "pairing request");
  in.Text("id", r.ID);
  in.Text("account", r.Account);
  in.Text("email", r.Email);
  in.Text("name", r.Name);
  in.Base64("ed_pub", r.EdPub);
  in.Base64("enc_pub", r.EncPub);
  in.Base64("commit", r.Commit);
  in.Base64("nonce", r.Nonce);
  in.Base64("reveal", r.Reveal);
  in.Flag("closed", r.Closed);
  in.Time("created_nano", r.Created);
  if (!in.ok()) return in.error();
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
  if (!v.is_object()) return Error("protect: bad signed pairing request: not a JSON object");
  PairSigned s;
  Reader in(v.as_object(), "signed pairing request");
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
