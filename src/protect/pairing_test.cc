#include "protect/pairing.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace corvane::protect {
namespace {

std::string Hex(std::string_view ascii) { return HexEncode(AsBytes(ascii)); }

const std::string kAccount = std::string(32, 'a') + std::string(32, '7');
const Bytes kEd(32, 0x11), kEnc(32, 0x22), kR(32, 0x33), kNonce(32, 0x44);
constexpr char kTsHex[] = "17979cfe3d85cd15";
constexpr int64_t kTs = 1700000000123456789;

// u32 length 32, then 32 bytes of b.
std::string Field32(const char* b) {
  std::string s = "00000020";
  for (int i = 0; i < 32; ++i) s += b;
  return s;
}

TEST(PairCommit, GoldenBytes) {
  // tag | account lower-cased | edPub | encPub | r, each length-prefixed; full SHA-256
  const std::string in = Hex("corvane-pair-commit:v1") + "00000040" + Hex(kAccount) +
                         Field32("11") + Field32("22") + Field32("33");
  EXPECT_EQ(HexEncode(PairCommit(kAccount, kEd, kEnc, kR)),
            HexEncode(crypto::SHA256(*HexDecode(in))));
  EXPECT_EQ(PairCommit(kAccount, kEd, kEnc, kR).size(), 32u);
}

TEST(PairCode, GoldenDigits) {
  const std::string in = Hex("corvane-pair-code:v1") + "00000040" + Hex(kAccount) +
                         Field32("11") + Field32("22") + Field32("33") + Field32("44");
  Bytes d = crypto::SHA256(*HexDecode(in));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  char want[8];
  std::snprintf(want, sizeof want, "%06llu", static_cast<unsigned long long>(v % 1000000));
  EXPECT_EQ(PairCode(kAccount, kEd, kEnc, kR, kNonce), want);
}

TEST(PairCode, AlwaysSixDigitsWithLeadingZeros) {
  // Find a nonce whose code is below 1000, so at least three leading zeros must be written.
  bool found = false;
  for (uint32_t i = 0; i < 100000 && !found; ++i) {
    Bytes nonce = {static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                   static_cast<uint8_t>(i)};
    std::string code = PairCode(kAccount, kEd, kEnc, kR, nonce);
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    if (code.starts_with("000")) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(PairCode, AccountCaseAndEveryInputMatter) {
  std::string upper = kAccount;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(PairCommit(upper, kEd, kEnc, kR), PairCommit(kAccount, kEd, kEnc, kR));
  EXPECT_EQ(PairCode(upper, kEd, kEnc, kR, kNonce), PairCode(kAccount, kEd, kEnc, kR, kNonce));

  const std::string code = PairCode(kAccount, kEd, kEnc, kR, kNonce);
  const Bytes commit = PairCommit(kAccount, kEd, kEnc, kR);
  for (int which = 0; which < 4; ++which) {
    Bytes ed = kEd, enc = kEnc, r = kR, nonce = kNonce;
    Bytes* b[] = {&ed, &enc, &r, &nonce};
    (*b[which])[31] ^= 1;
    EXPECT_NE(PairCode(kAccount, ed, enc, r, nonce), code) << which;
    if (which < 3) {
      EXPECT_NE(PairCommit(kAccount, ed, enc, r), commit) << which;
    }
  }
  // Length prefixes keep the fields apart: moving a byte from one key to the next changes it.
  Bytes ed31(kEd.begin(), kEd.end() - 1), enc33 = kEnc;
  enc33.insert(enc33.begin(), 0x11);
  EXPECT_NE(PairCommit(kAccount, ed31, enc33, kR), commit);
}

TEST(PairSignable, GoldenBytes) {
  const std::string upper = "ABC";
  EXPECT_EQ(HexEncode(PairListSignable(upper, kTs)),
            Hex("corvane-pair-list:v1") + "00000003" + Hex("abc") + kTsHex);
  EXPECT_EQ(HexEncode(PairNonceSignable(upper, "Req-1", kNonce, kTs)),
            Hex("corvane-pair-nonce:v1") + "00000003" + Hex("abc") + "00000005" + Hex("Req-1") +
                Field32("44") + kTsHex);
  EXPECT_EQ(HexEncode(PairCloseSignable(upper, "Req-1", -1)),
            Hex("corvane-pair-close:v1") + "00000003" + Hex("abc") + "00000005" + Hex("Req-1") +
                "ffffffffffffffff");
}

TEST(PairJSON, RequestForms) {
  PairRequest r;
  r.account = "acc";
  r.email = "ann@example.org";
  r.name = "Laptop";
  r.ed_pub = {1};
  r.enc_pub = {2};
  r.commit = {3};
  r.created = 42;
  EXPECT_EQ(ToJSON(r.ToJSON()),
            R"({"id":"","account":"acc","email":"ann@example.org","name":"Laptop",)"
            R"("ed_pub":"AQ==","enc_pub":"Ag==","commit":"Aw==","created_nano":"42"})");
  r.id = "p1";
  r.nonce = {4};
  r.reveal = {5};
  r.closed = true;
  const std::string full =
      R"({"id":"p1","account":"acc","email":"ann@example.org","name":"Laptop","ed_pub":"AQ==",)"
      R"("enc_pub":"Ag==","commit":"Aw==","nonce":"BA==","reveal":"BQ==","closed":true,)"
      R"("created_nano":"42"})";
  EXPECT_EQ(ToJSON(r.ToJSON()), full);
  auto back = PairRequest::FromJSON(*ParseJSON(full));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(PairJSON, SignedForms) {
  PairSigned s;
  s.account = "acc";
  s.account_pub = {1};
  s.ts_nano = 7;
  s.signature = {2};
  // The list form has neither identifier nor nonce.
  EXPECT_EQ(ToJSON(s.ToJSON()), R"({"account":"acc","account_pub":"AQ==","ts_nano":"7","signature":"Ag=="})");
  s.id = "p1";
  s.nonce = {3};
  const std::string nonce =
      R"({"account":"acc","account_pub":"AQ==","id":"p1","nonce":"Aw==","ts_nano":"7","signature":"Ag=="})";
  EXPECT_EQ(ToJSON(s.ToJSON()), nonce);
  auto back = PairSigned::FromJSON(*ParseJSON(nonce));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(PairJSON, DecodeErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[]", "protect: pairing request must be a JSON object"},
      {R"({"created_nano":1})",
       "protect: pairing request: \"created_nano\" must be a decimal string of nanoseconds"},
      {R"({"closed":1})", "protect: pairing request: \"closed\" must be true or false"},
      {R"({"name":false})", "protect: pairing request: \"name\" must be a string"},
      {R"({"commit":"A"})", "protect: pairing request: \"commit\" is not valid base64"},
  };
  for (const Case& c : cases) {
    auto r = DecodeRecord<PairRequest>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto s = DecodeRecord<PairSigned>(R"({"ts_nano":"x"})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "protect: signed pairing request: \"ts_nano\" must be a decimal string of nanoseconds");
}

}  // namespace
}  // namespace corvane::protect
