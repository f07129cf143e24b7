#include "protect/attestation.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <random>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "protect/hash.h"
#include "support/keys.h"

namespace corvane::protect {
namespace {

const crypto::SHA512Hasher kHasher;

std::string Hex(std::string_view ascii) { return HexEncode(AsBytes(ascii)); }

// Hex of the first 32 bytes of SHA-512 over the bytes given as hex.
std::string Trunc512(const std::string& hex) {
  Bytes d = crypto::SHA512(*HexDecode(hex));
  d.resize(32);
  return HexEncode(d);
}

using test::KeyFromByte;

// SHA-512 of the empty string, first 32 bytes (FIPS 180-4 example value).
constexpr char kEmptyTrunc[] = "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce";

TEST(NormalizeSubject, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  RE: Fwd:  Hello\tWorld  ", "hello world"},
      {"AW: Antw: sv: x", "x"},  // three passes
      {"Re :Re: y", "y"},
      {"FW: FWD : tr:rif:a", "a"},  // later prefixes in the same pass see the shortened text
      {"Rechnung", "rechnung"},
      {"re", "re"},
      {"Re:", ""},
      {"Re: a \t\t b", "a b"},
      {"\xC2\xA0Re: \xC3\x9C" "BER\xC2\xA0", "\xC3\xBC" "ber"},  // NBSP trimmed, Ü lower-cased
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeSubject(c.in), c.want) << c.in;
}

TEST(CanonicalBody, Table) {
  const std::string id(64, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb\r", "a\nb"},
      {"a  \nb\t", "a\nb"},
      {"a  \t b", "a b"},
      {"hi\n> quoted\nbye", "hi\n\nbye"},
      {"hi\n>\n> more\nbye", "hi\n\nbye"},
      {"hi\n > not quoted", "hi\n > not quoted"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"a\n \n\t\n\nb", "a\n\nb"},
      {"\n\n  a\n\n", "a"},
      {"Hello\n\n--\ncorvane-signature:v1:" + id + "\n", "Hello"},
      {"Hello\n-- \ncorvane-signature:v1:abc", "Hello"},
      {"Hello\r\n\r\n--\r\ncorvane-signature:v1:abc\r\n", "Hello"},
      {"Hello\n \t-- \n  corvane-signature:v1:abc \t\nafter", "Hello\nafter"},
      // A footer line in the middle goes too, alone or with its separator.
      {"Hello\n   corvane-signature:v1:abc  \nmore", "Hello\n\nmore"},
      {"Hello\n\n--\ncorvane-signature:v1:abc\nmore", "Hello\nmore"},
      // The separator must be right above the footer line to be removed with it.
      {"Hello\n--\n\ncorvane-signature:v1:abc", "Hello\n--"},
      {"Hello\ncorvane-signature:v1:", "Hello\ncorvane-signature:v1:"},
      {"Hello\ncorvane-signature:v1:abc def", "Hello\ncorvane-signature:v1:abc def"},
      // Any non-space byte counts as part of the identifier, valid UTF-8 or not.
      {"Hello\n--\ncorvane-signature:v1:\xFF\xFE\n", "Hello"},
      {"--\ncorvane-signature:v1:" + id, ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalBody(c.in), c.want) << c.in;
}

// The canonical form computed step by step with the patterns as written, on bytes (Latin-1).
std::string ReferenceCanonical(std::string s) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  RE2::GlobalReplace(&s, RE2("\r\n", o), "\n");
  RE2::GlobalReplace(&s, RE2("\r", o), "\n");
  RE2::GlobalReplace(&s,
                     RE2("(?m)\\n*^[ \t]*--[ \t]*\n[ \t]*corvane-signature:v1:\\S+[ \t]*$"
                         "|(?m)^[ \t]*corvane-signature:v1:\\S+[ \t]*$",
                         o),
                     "");
  RE2::GlobalReplace(&s, RE2("(?m)^>.*$", o), "");
  std::string joined;
  size_t start = 0;
  while (true) {
    size_t lf = s.find('\n', start);
    std::string line = s.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    RE2::GlobalReplace(&line, RE2("[ \t]+", o), " ");
    while (!line.empty() && line.back() == ' ') line.pop_back();
    joined += line;
    if (lf == std::string::npos) break;
    joined += '\n';
    start = lf + 1;
  }
  RE2::GlobalReplace(&joined, RE2("\\n{3,}", o), "\n\n");
  return TrimSpace(joined);
}

TEST(CanonicalBody, MatchesThePatternsOnRandomText) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"\n", "\r", "\r\n", " ", "\t", ">", "--", "-- ", "a", "b c",
                                "corvane-signature:v1:", "x1", "\xFF", "\xC2\xA0", "\f"};
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (int n = rng() % 40; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(CanonicalBody(s), ReferenceCanonical(s)) << HexEncode(AsBytes(s));
  }
}

// Texts long enough to be written in many pieces: long runs handed on where they lie, white space
// held back across the batches, footers and quotes among them. The canonical form is the one the
// patterns give, and the hash is that of the canonical form, with the streaming SHA-512 and with
// a hasher that can only hash whole inputs.
TEST(CanonicalBody, LongTextsMatchThePatternsAndTheirHash) {
  class WholeSHA256 final : public crypto::Hasher {
   public:
    Bytes Hash(ByteView data) const override { return crypto::SHA256(data); }
    size_t HashSize() const override { return 32; }
    std::string Name() const override { return "SHA-256"; }
  } whole;
  std::mt19937 rng(11);
  const std::string base64_line(76, 'Q');
  std::string nbsp, ideographic;
  for (int i = 0; i < 40000; ++i) nbsp += "\xC2\xA0";  // 80,000 bytes of white space
  for (int i = 0; i < 2000; ++i) ideographic += "\xE3\x80\x80";
  const std::string pieces[] = {"\n",   "\r\n", "\r",   " ",  "  ", "\t",  ">",  "> quoted\n",
                                "word", "b c",  "\xFF", "\xC2", "\xA0", nbsp, ideographic,
                                base64_line + "\n", std::string(5000, 'x'),
                                "\n\n--\ncorvane-signature:v1:abc\n"};
  for (int i = 0; i < 60; ++i) {
    std::string s;
    while (s.size() < 150000) {
      const std::string& piece = pieces[rng() % std::size(pieces)];
      // The footer only now and then, so that most texts take the path without a copy.
      if (piece.find("corvane-signature") != std::string::npos && i % 4 != 0) continue;
      s += piece;
    }
    if (i % 3 == 0) s = nbsp + s + nbsp;
    const std::string canonical = CanonicalBody(s);
    ASSERT_EQ(canonical, ReferenceCanonical(s)) << i;
    EXPECT_EQ(HashBody(kHasher, s), Trunc512(HexEncode(AsBytes(canonical)))) << i;
    EXPECT_EQ(HashBody(whole, s), HexEncode(crypto::SHA256(AsBytes(canonical)))) << i;
  }
}

// Fed in pieces that end at line ends, as a message arrives, the text hashes as it does whole;
// one with a footer's prefix anywhere is left to the whole-text hash.
TEST(BodyHashStream, HashesAsTheWholeText) {
  std::mt19937 rng(13);
  const std::string pieces[] = {"\n", "\r\n", "\r", " ", "  ", "\t", ">", "> quoted\r\n", "word",
                                "b c", "\xC2\xA0", std::string(300, 'x'), "-- \n",
                                "corvane-signature:v1:"};
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    for (int n = static_cast<int>(rng() % 200); n > 0; --n) {
      const std::string& piece = pieces[rng() % std::size(pieces)];
      if (piece.starts_with("corvane") && i % 5 != 0) continue;
      s += piece;
    }
    BodyHashStream stream(kHasher);
    for (size_t at = 0; at < s.size();) {
      size_t end = at;
      for (int lines = static_cast<int>(rng() % 3); end < s.size(); --lines) {
        end = s.find('\n', end);
        end = end == std::string::npos ? s.size() : end + 1;
        if (lines <= 0) break;
      }
      stream.Add(std::string_view(s).substr(at, end - at));
      at = end;
    }
    const bool footer = s.find("corvane-signature:v1:") != std::string::npos;
    ASSERT_EQ(stream.Final(), footer ? "" : HashBody(kHasher, s)) << HexEncode(AsBytes(s));
  }
}

TEST(HashBody, SameHashForEquivalentBodies) {
  const std::string base = HashBody(kHasher, "Dear Bob,\n\nthe figures.\n\nAnn");
  const std::string footer = "\n\n--\ncorvane-signature:v1:" + std::string(64, 'f') + "\n";
  for (const std::string& v : {
           std::string("Dear Bob,\r\n\r\nthe figures.\r\n\r\nAnn"),
           std::string("Dear Bob,  \n\nthe \t figures.\n\n\n\nAnn\n\n"),
           std::string("\n\nDear Bob,\n> earlier mail\nthe figures.\n\nAnn"),
           std::string("Dear Bob,\n\nthe figures.\n\nAnn") + footer,
       }) {
    EXPECT_EQ(HashBody(kHasher, v), base) << v;
  }
  EXPECT_NE(HashBody(kHasher, "Dear Bob,\n\nthe figures!\n\nAnn"), base);
  EXPECT_EQ(HashBody(kHasher, "Dear Bob,\n\nthe figures.\n\nAnn"),
            Trunc512(Hex("Dear Bob,\n\nthe figures.\n\nAnn")));
  EXPECT_EQ(HashBody(kHasher, ""), kEmptyTrunc);
  EXPECT_EQ(HashBody(kHasher, footer), kEmptyTrunc);
}

// Sender, times and addresses shared by the golden tests.
const std::string kSender(64, 'e');
constexpr int64_t kTs = 1700000000123456789;
constexpr char kTsHex[] = "17979cfe3d85cd15";

TEST(SaltedHashes, GoldenBytes) {
  // tag | u32 len | sender trimmed, lower-cased | i64 ts | u32 len | normalised subject
  const std::string subj = Trunc512(Hex("corvane-attestation:v2-subject-hash") + "00000040" +
                                    Hex(kSender) + kTsHex + "00000010" + Hex("quarterly report"));
  EXPECT_EQ(SubjectHashFor(kHasher, " EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE ",
                           "Re:  Quarterly   REPORT", kTs),
            subj);
  // tag | u32 len | sender | i64 ts | u32 len | canonical address
  const std::string rcpt = Trunc512(Hex("corvane-recipient:v3") + "00000040" + Hex(kSender) +
                                    kTsHex + "00000011" + Hex("carol@example.org"));
  EXPECT_EQ(RecipientHashFor(kHasher, kSender, " Carol@Example.ORG\t", kTs), rcpt);
}

TEST(SaltedHashes, DependOnSenderAndTime) {
  const std::string other(64, 'd');
  EXPECT_NE(SubjectHashFor(kHasher, kSender, "x", kTs), SubjectHashFor(kHasher, other, "x", kTs));
  EXPECT_NE(SubjectHashFor(kHasher, kSender, "x", kTs),
            SubjectHashFor(kHasher, kSender, "x", kTs + 1));
  EXPECT_NE(RecipientHashFor(kHasher, kSender, "a@b.org", kTs),
            RecipientHashFor(kHasher, other, "a@b.org", kTs));
  EXPECT_NE(RecipientHashFor(kHasher, kSender, "a@b.org", kTs),
            RecipientHashFor(kHasher, kSender, "a@b.org", kTs + 1));
}

TEST(RecipientHashes, DistinctAndSorted) {
  const std::vector<std::string> in = {"Bob@Example.org", "carol@example.org", "bob@example.org "};
  std::vector<std::string> got = RecipientHashes(kHasher, kSender, in, kTs);
  std::vector<std::string> want = {RecipientHashFor(kHasher, kSender, "bob@example.org", kTs),
                                   RecipientHashFor(kHasher, kSender, "carol@example.org", kTs)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(RecipientHashes(kHasher, kSender, {}, kTs).empty());
}

TEST(Signable, GoldenV3) {
  const std::vector<std::string> rcpts = {std::string(64, '1'), "ABCDEF" + std::string(58, '0')};
  Bytes got = AttestationSignableRecipients(" " + std::string(64, 'E'), "Ann@Example.org ", rcpts,
                                            " " + std::string(64, 'C') + " ",
                                            std::string(64, 'B'), true, kTs);
  const std::string want = Hex("corvane-attestation:v3-recipients") +  //
                           "00000040" + Hex(kSender) +                 // sender
                           "0000000f" + Hex("ann@example.org") +       // from
                           "00000002" +                                // count
                           "00000040" + Hex(std::string(64, '1')) +    //
                           "00000040" + Hex("abcdef" + std::string(58, '0')) +
                           "00000040" + Hex(std::string(64, 'c')) +  // subject hash
                           "00000040" + Hex(std::string(64, 'b')) +  // body hash
                           "01" + kTsHex;
  EXPECT_EQ(HexEncode(got), want);
}

TEST(Signable, GoldenV2) {
  Bytes got = AttestationSignableHashed(kSender, "ann@example.org", " Carol@example.org",
                                        std::string(64, 'C'), false, std::string(64, 'B'), kTs);
  const std::string want = Hex("corvane-attestation:v2-subject-hash") +  //
                           "00000040" + Hex(kSender) +                   //
                           "0000000f" + Hex("ann@example.org") +         //
                           "00000011" + Hex("carol@example.org") +       // to
                           "00000040" + Hex(std::string(64, 'c')) +      // subject hash
                           "00000040" + Hex(std::string(64, 'b')) +      // body hash
                           "00" + kTsHex;
  EXPECT_EQ(HexEncode(got), want);
}

TEST(Signable, GoldenV1) {
  Bytes got = AttestationSignable(kSender, "ann@example.org", "carol@example.org",
                                  "  Quarterly report\t", true, std::string(64, 'b'), -2);
  const std::string want = Hex("corvane-attestation:v1") +            //
                           "00000040" + Hex(kSender) +                //
                           "0000000f" + Hex("ann@example.org") +      //
                           "00000011" + Hex("carol@example.org") +    //
                           "00000010" + Hex("Quarterly report") +     // trimmed, case kept
                           "00000040" + Hex(std::string(64, 'b')) +   //
                           "01" + "fffffffffffffffe";                 // two's complement time
  EXPECT_EQ(HexEncode(got), want);
}

TEST(Signable, FormFollowsFields) {
  Attestation a;
  a.sender = kSender;
  a.from_email = "ann@example.org";
  a.to_email = "bob@example.org";
  a.subject = "s";
  a.body_hash = std::string(64, 'b');
  a.ts_nano = kTs;
  EXPECT_EQ(internal::AttestationSignableOf(a),
            AttestationSignable(a.sender, a.from_email, a.to_email, "s", false, a.body_hash, kTs));
  a.subject_hash = std::string(64, 'c');
  EXPECT_EQ(internal::AttestationSignableOf(a),
            AttestationSignableHashed(a.sender, a.from_email, a.to_email, a.subject_hash, false,
                                      a.body_hash, kTs));
  a.recipients = {std::string(64, '1')};
  EXPECT_EQ(internal::AttestationSignableOf(a),
            AttestationSignableRecipients(a.sender, a.from_email, a.recipients, a.subject_hash,
                                          a.body_hash, false, kTs));
  EXPECT_EQ(DeriveAttestationID(kHasher, a),
            Trunc512(HexEncode(internal::AttestationSignableOf(a))));
}

class AttestationVerify : public ::testing::Test {
 protected:
  AttestationVerify() : key_(KeyFromByte(7)), sender_(KeyAddress(kHasher, key_.Public())) {}

  void Sign(Attestation& a) const {
    a.signature = key_.Sign(internal::AttestationSignableOf(a));
    a.id = DeriveAttestationID(kHasher, a);
  }
  Attestation Make(int form) const {
    Attestation a;
    a.sender = sender_;
    a.sender_pub = key_.Public();
    a.from_email = "ann@example.org";
    a.body_hash = HashBody(kHasher, "Hello");
    a.ts_nano = kTs;
    if (form == 3) {
      const std::vector<std::string> to = {"bob@example.org", "carol@example.org"};
      a.recipients = RecipientHashes(kHasher, sender_, to, kTs);
      a.subject_hash = SubjectHashFor(kHasher, sender_, "Hi", kTs);
      a.encrypted = true;
    } else {
      a.to_email = "bob@example.org";
      if (form == 2)
        a.subject_hash = SubjectHashFor(kHasher, sender_, "Hi", kTs);
      else
        a.subject = "Hi";
    }
    Sign(a);
    return a;
  }
  static std::vector<std::string> SortedHashes(size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back(HexEncode(crypto::SHA256(AsBytes(std::to_string(i)))));
    std::sort(v.begin(), v.end());
    return v;
  }

  crypto::Ed25519Key key_;
  std::string sender_;
};

TEST_F(AttestationVerify, FirstFailingCheck) {
  const std::string h0 = HexEncode(crypto::SHA256(AsBytes("0")));
  const std::string upper = [&] {
    std::string s = h0;
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
  }();
  const std::string other_addr = KeyAddress(kHasher, KeyFromByte(8).Public());
  struct Case {
    const char* name;
    int form;
    std::function<void(Attestation&)> mutate;
    bool resign;  // sign again after the change, so that only the intended check can fail
    std::string want;
  };
  const Case cases[] = {
      {"v3 ok", 3, [](Attestation&) {}, true, ""},
      {"v2 ok", 2, [](Attestation&) {}, true, ""},
      {"v1 ok", 1, [](Attestation&) {}, true, ""},
      {"key 31 bytes", 3, [](Attestation& a) { a.sender_pub.pop_back(); }, true,
       "protect: bad sender key length"},
      {"key 33 bytes", 1, [](Attestation& a) { a.sender_pub.push_back(0); }, true,
       "protect: bad sender key length"},
      {"everything wrong", 3,
       [](Attestation& a) {
         a.sender_pub.clear();
         a.recipients.assign(201, "x");
         a.from_email = "nope";
         a.body_hash = "";
       },
       false, "protect: bad sender key length"},
      {"201 recipients", 3,
       [](Attestation& a) {
         a.recipients = SortedHashes(201);
         a.to_email = "bob@example.org";
         a.subject_hash.clear();
       },
       true, "protect: too many recipients"},
      {"200 recipients", 3, [](Attestation& a) { a.recipients = SortedHashes(200); }, true, ""},
      {"v3 with to_email", 3, [](Attestation& a) { a.to_email = "bob@example.org"; }, true,
       "protect: a v3 attestation names no recipient or subject in the clear"},
      {"v3 with subject", 3, [](Attestation& a) { a.subject = "Hi"; }, true,
       "protect: a v3 attestation names no recipient or subject in the clear"},
      {"v3 without subject hash", 3, [](Attestation& a) { a.subject_hash.clear(); }, true,
       "protect: a v3 attestation carries a subject hash"},
      {"v3 short hash", 3, [&](Attestation& a) { a.recipients = {h0.substr(1)}; }, true,
       "protect: a recipient hash must be 64 lower-case hex characters"},
      {"v3 upper-case hash", 3, [&](Attestation& a) { a.recipients = {upper}; }, true,
       "protect: a recipient hash must be 64 lower-case hex characters"},
      {"v3 non-hex hash", 3, [](Attestation& a) { a.recipients = {std::string(64, 'g')}; }, true,
       "protect: a recipient hash must be 64 lower-case hex characters"},
      {"v3 bad second entry before order", 3,
       [&](Attestation& a) {
         a.recipients = {std::string(64, 'f'), "zz"};
       },
       true, "protect: a recipient hash must be 64 lower-case hex characters"},
      {"v3 descending", 3,
       [](Attestation& a) { std::reverse(a.recipients.begin(), a.recipients.end()); }, true,
       "protect: recipient hashes must be sorted and distinct"},
      {"v3 repeated", 3,
       [&](Attestation& a) {
         a.recipients = {h0, h0};
       },
       true, "protect: recipient hashes must be sorted and distinct"},
      {"v2 to_email invalid", 2, [](Attestation& a) { a.to_email = "bob"; }, true,
       "protect: attestation has an invalid recipient address"},
      {"v2 to_email not canonical", 2, [](Attestation& a) { a.to_email = "Bob@example.org"; }, true,
       "protect: attestation has an invalid recipient address"},
      {"v1 to_email empty", 1, [](Attestation& a) { a.to_email.clear(); }, true,
       "protect: attestation has an invalid recipient address"},
      {"from invalid", 3, [](Attestation& a) { a.from_email = "ann"; }, true,
       "protect: attestation has an invalid e-mail address"},
      {"from invalid before body hash", 2,
       [](Attestation& a) {
         a.from_email = "";
         a.body_hash = "x";
       },
       true, "protect: attestation has an invalid e-mail address"},
      {"from upper case", 1, [](Attestation& a) { a.from_email = "Ann@example.org"; }, true,
       "protect: e-mail addresses are not in canonical form"},
      {"from with space", 2, [](Attestation& a) { a.from_email = " ann@example.org"; }, true,
       "protect: e-mail addresses are not in canonical form"},
      {"subject 998 bytes", 1, [](Attestation& a) { a.subject = std::string(998, 's'); }, true, ""},
      {"subject 999 bytes", 1, [](Attestation& a) { a.subject = std::string(999, 's'); }, true,
       "protect: subject too long"},
      {"v2 long subject before both", 2, [](Attestation& a) { a.subject = std::string(999, 's'); },
       true, "protect: subject too long"},
      {"body hash short", 3, [](Attestation& a) { a.body_hash.pop_back(); }, true,
       "protect: body hash must be 64 hex characters"},
      {"body hash not hex", 1, [](Attestation& a) { a.body_hash[0] = 'x'; }, true,
       "protect: body hash must be 64 hex characters"},
      {"body hash upper case", 2,
       [](Attestation& a) {
         std::transform(a.body_hash.begin(), a.body_hash.end(), a.body_hash.begin(), ::toupper);
       },
       false, ""},  // the signable bytes lower-case it, so the old signature still holds
      {"sender of another key", 3, [&](Attestation& a) { a.sender = other_addr; }, true,
       "protect: sender address is not the hash of its key"},
      {"sender with space", 3, [](Attestation& a) { a.sender += " "; }, true,
       "protect: sender address is not the hash of its key"},
      {"sender upper case", 3,
       [](Attestation& a) {
         std::transform(a.sender.begin(), a.sender.end(), a.sender.begin(), ::toupper);
       },
       false, ""},
      {"subject and subject hash", 2, [](Attestation& a) { a.subject = "Hi"; }, true,
       "protect: an attestation carries the subject or its hash, not both"},
      {"subject hash malformed", 2, [](Attestation& a) { a.subject_hash = "abc"; }, true,
       "protect: subject hash must be 64 hex characters"},
      {"subject hash upper case", 2,
       [](Attestation& a) {
         std::transform(a.subject_hash.begin(), a.subject_hash.end(), a.subject_hash.begin(),
                        ::toupper);
       },
       false, ""},
      {"signature flipped", 3, [](Attestation& a) { a.signature[5] ^= 1; }, false,
       "protect: attestation signature verification failed"},
      {"signature missing", 1, [](Attestation& a) { a.signature.clear(); }, false,
       "protect: attestation signature verification failed"},
      {"content changed after signing", 2, [](Attestation& a) { a.encrypted = true; }, false,
       "protect: attestation signature verification failed"},
      {"id of other content", 3, [](Attestation& a) { a.id = std::string(64, '0'); }, false,
       "protect: attestation id does not match its contents"},
      {"id empty", 1, [](Attestation& a) { a.id.clear(); }, false,
       "protect: attestation id does not match its contents"},
      {"id upper case", 3,
       [](Attestation& a) { std::transform(a.id.begin(), a.id.end(), a.id.begin(), ::toupper); },
       false, ""},
  };
  for (const Case& c : cases) {
    Attestation a = Make(c.form);
    c.mutate(a);
    if (c.resign) Sign(a);
    Status s = a.Verify(kHasher);
    EXPECT_EQ(s ? std::string() : s.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(VerifyAttestation(nullptr, kHasher).error().text(), "protect: nil attestation");
  Attestation a = Make(3);
  EXPECT_TRUE(VerifyAttestation(&a, kHasher));
}

TEST_F(AttestationVerify, IDLeavesOutKeyAndSignature) {
  Attestation a = Make(3);
  Attestation b = a;
  b.sender_pub = KeyFromByte(9).Public();
  b.signature.clear();
  b.id = "whatever";
  EXPECT_EQ(DeriveAttestationID(kHasher, a), DeriveAttestationID(kHasher, b));
  b.ts_nano++;
  EXPECT_NE(DeriveAttestationID(kHasher, a), DeriveAttestationID(kHasher, b));
}

TEST_F(AttestationVerify, AddressedTo) {
  const Attestation v3 = Make(3);
  using V = std::vector<std::string>;
  EXPECT_EQ(v3.AddressedTo(kHasher, V{}), (AddressedResult{false, true}));
  EXPECT_EQ(v3.AddressedTo(kHasher, V{"dave@example.org"}), (AddressedResult{false, true}));
  EXPECT_EQ(v3.AddressedTo(kHasher, V{"", "  ", "dave@example.org", " CAROL@example.org"}),
            (AddressedResult{true, true}));
  // The salt is the record's own sender and time.
  Attestation moved = v3;
  moved.ts_nano++;
  EXPECT_EQ(moved.AddressedTo(kHasher, V{"carol@example.org"}), (AddressedResult{false, true}));
  EXPECT_EQ(Make(2).AddressedTo(kHasher, V{"bob@example.org"}), (AddressedResult{false, false}));
  EXPECT_EQ(Make(1).AddressedTo(kHasher, V{"bob@example.org"}), (AddressedResult{false, false}));
}

TEST_F(AttestationVerify, JSONRoundTrip) {
  for (int form : {1, 2, 3}) {
    const Attestation a = Make(form);
    auto back = DecodeRecord<Attestation>(ToJSON(a.ToJSON()));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, a);
    EXPECT_TRUE(back->Verify(kHasher));
  }
}

TEST(AttestationJSON, KeyOrderAndOptionalMembers) {
  Attestation a;
  a.id = "i";
  a.sender = "s";
  a.sender_pub = {1, 2};
  a.from_email = "ann@example.org";
  a.to_email = "bob@example.org";
  a.body_hash = "b";
  a.ts_nano = -5;
  a.signature = {0};
  EXPECT_EQ(ToJSON(a.ToJSON()),
            R"({"id":"i","sender":"s","sender_pub":"AQI=","from_email":"ann@example.org",)"
            R"("to_email":"bob@example.org","subject":"","body_hash":"b","encrypted":false,)"
            R"("ts_nano":"-5","signature":"AA=="})");
  a.to_email.clear();
  a.subject_hash = "h";
  a.recipients = {"r1", "r2"};
  a.encrypted = true;
  EXPECT_EQ(ToJSON(a.ToJSON()),
            R"({"id":"i","sender":"s","sender_pub":"AQI=","from_email":"ann@example.org",)"
            R"("to_email":"","subject":"","subject_hash":"h","recipients":["r1","r2"],)"
            R"("body_hash":"b","encrypted":true,"ts_nano":"-5","signature":"AA=="})");
}

TEST(AttestationJSON, DecodeErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"null", "protect: nil attestation"},
      {"[]", "protect: attestation must be a JSON object"},
      {R"({"ts_nano":5})",
       "protect: attestation: \"ts_nano\" must be a decimal string of nanoseconds"},
      {R"({"ts_nano":"12x"})",
       "protect: attestation: \"ts_nano\" must be a decimal string of nanoseconds"},
      {R"({"ts_nano":""})",
       "protect: attestation: \"ts_nano\" must be a decimal string of nanoseconds"},
      {R"({"ts_nano":"99999999999999999999"})",
       "protect: attestation: \"ts_nano\" must be a decimal string of nanoseconds"},
      {R"({"recipients":"x"})", "protect: attestation: \"recipients\" must be a list of strings"},
      {R"({"recipients":[1]})", "protect: attestation: \"recipients\" must be a list of strings"},
      {R"({"id":7})", "protect: attestation: \"id\" must be a string"},
      {R"({"encrypted":"yes"})", "protect: attestation: \"encrypted\" must be true or false"},
      {R"({"sender_pub":"!!"})", "protect: attestation: \"sender_pub\" is not valid base64"},
  };
  for (const Case& c : cases) {
    auto r = DecodeRecord<Attestation>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
  auto dup = DecodeRecord<Attestation>(R"({"id":"a","id":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().text().starts_with("protect: invalid JSON")) << dup.error().text();
  // Missing members read as empty; the check then says what is wrong.
  auto empty = DecodeRecord<Attestation>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Verify(kHasher).error().text(), "protect: bad sender key length");
}

// Arbitrary bytes never crash the text functions, the decoder or the check, and the canonical
// forms keep their properties: the canonical body holds no CR, tab, double space, blank before
// a line feed, quoted line content or run of three line feeds, and is trimmed; a line break
// more at the end changes neither it nor its hash. (Canonicalising twice may differ: the final
// trim can bring a ">" to the start of the text.) The normalised subject is trimmed, lower-case
// and single-spaced. No decoded record of random bytes passes its check.
TEST(Attestation, ArbitraryInput) {
  std::mt19937 rng(12345);
  const std::string alphabet = std::string("\r\n\t >-\"{}[]:,\\\0\xFF\xC3", 17) + "corvane-signature:v1:";
  const RE2 hex64("[0-9a-f]{64}");
  auto trimmed = [](const std::string& t) { return TrimSpace(t) == t; };
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 200, '\0');
    for (char& c : s) c = (rng() % 3 == 0) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    SCOPED_TRACE(::testing::PrintToString(s));
    const std::string body = CanonicalBody(s);
    for (const char* absent : {"\r", "\t", "  ", " \n", "\n\n\n", "\n>"}) {
      EXPECT_EQ(body.find(absent), std::string::npos) << ::testing::PrintToString(absent);
    }
    EXPECT_TRUE(trimmed(body));
    EXPECT_EQ(CanonicalBody(s + "\r\n"), body);

    const std::string subject = NormalizeSubject(s);
    EXPECT_TRUE(trimmed(subject));
    EXPECT_EQ(subject.find('\t'), std::string::npos);
    EXPECT_EQ(subject.find("  "), std::string::npos);
    EXPECT_EQ(ToLowerSimple(subject), subject);

    const std::string hash = HashBody(kHasher, s);
    EXPECT_TRUE(RE2::FullMatch(hash, hex64)) << hash;
    EXPECT_EQ(HashBody(kHasher, s + "\n"), hash);
    EXPECT_TRUE(RE2::FullMatch(RecipientHashFor(kHasher, s, s, i), hex64));
    if (auto a = DecodeRecord<Attestation>(s)) {
      EXPECT_FALSE(a->Verify(kHasher).ok());
    }
  }
}

}  // namespace
}  // namespace corvane::protect
