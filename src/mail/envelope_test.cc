#include "mail/envelope.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "keywrap/keywrap.h"

namespace corvane::mail {
namespace {

// Holds both halves of a key pair, where a Reader carries just the address and the public half.
// The address is the key under which the wrap is filed in "w".
struct Party {
  std::string address;
  Bytes scalar, pub;
};

Party NewParty(std::string address) {
  // The public half starts empty, because it is computed from the scalar once that is stored in p.
  Party p{std::move(address), crypto::RandomOrDie(32), {}};
  p.pub = *crypto::X25519PublicFromScalar(p.scalar);
  return p;
}

// The envelope's JSON text, decoded with the reference base64 decoder.
std::string EnvelopeJSON(const std::string& env) {
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a string. After a failure the caller gets an empty string or a decoding
  // of wrong text.
  EXPECT_TRUE(env.starts_with("kelenc:v1:"));
  Result<Bytes> j = Base64Decode(std::string_view(env).substr(10));
  EXPECT_TRUE(j.ok());
  return j.ok() ? ToString(*j) : "";
}

// The JSON is not checked, so malformed objects can be put behind a valid marker and valid outer
// base64.
std::string Wrap(std::string_view json_text) {
  return "kelenc:v1:" + Base64Encode(AsBytes(json_text));
}

// Opens an envelope without the envelope code: reference JSON parser, base64 decoder and the
// crypto library's AES-256-GCM.
Bytes OpenByHand(const std::string& env, const Party& p) {
  // The value is kept in a local because `o` refers into it. Pass a one-line envelope: no line
  // breaks are taken out on this path.
  json::value v = *ParseJSON(EnvelopeJSON(env));
  const json::object& o = v.as_object();
  Bytes blob = *Base64Decode(std::string(o.at("w").as_object().at(p.address).as_string()));
  // The tag is spelled out instead of using kWrapTag. If the constant changed, sealing and
  // OpenBody would still agree with each other, but this open would fail.
  Bytes key = *keywrap::Open(AsBytes("kelvmail-wrap:v1"), blob, p.scalar, p.pub);
  Bytes iv = *Base64Decode(std::string(o.at("iv").as_string()));
  Bytes ct = *Base64Decode(std::string(o.at("ct").as_string()));
  Result<Bytes> body = crypto::AESGCMOpen(key, iv, ct);
  EXPECT_TRUE(body.ok());
  return body.ok() ? *body : Bytes();
}

class EnvelopeTest : public ::testing::Test {
 protected:
  Party alice_ = NewParty("aa11");
  Party bob_ = NewParty("bb22");
  // Bob comes first although "aa11" sorts before "bb22", so a "w" written in list order would
  // differ from one in byte order. The parties must be declared above this member, which is
  // initialized from them.
  std::vector<Reader> readers_ = {{bob_.address, bob_.pub}, {alice_.address, alice_.pub}};
};

TEST_F(EnvelopeTest, RoundTripAcrossPieceBoundaries) {
  // Sizes around the 48 KiB processing step and the base64 group of three.
  // Past a MiB of ciphertext (tag included) the decoding runs on a second thread.
  for (size_t n : {0, 1, 2, 3, 4, 49151, 49152, 49153, 3 * 49152 + 2, 1000003,
                   (1 << 20) - 16, (1 << 20) + 2 * 49152 + 1}) {
    Bytes body = crypto::RandomOrDie(n + 1);
    body.resize(n);
    Result<std::string> env = SealBody(body, readers_);
    ASSERT_TRUE(env.ok()) << env.error().text();
    for (const Party* p : {&alice_, &bob_}) {
      Result<Bytes> got = OpenBody(*env, p->address, p->scalar, p->pub);
      ASSERT_TRUE(got.ok()) << n << ": " << got.error().text();
      EXPECT_EQ(*got, body) << n;
    }
    EXPECT_EQ(OpenByHand(*env, bob_), body) << n;
  }
}

// A body in pieces seals as the joined body: pieces that end inside a processing step, empty
// pieces, and a first piece longer than a step.
TEST_F(EnvelopeTest, SealedFromPiecesAsIfJoined) {
  const Bytes all = crypto::RandomOrDie(3 * 49152 + 7);
  const ByteView v(all);
  const std::vector<std::vector<size_t>> cuts = {
      {0}, {1}, {17, 17}, {49151}, {49152, 49152}, {60000, 60001, 100000}, {all.size()}};
  for (const auto& at : cuts) {
    std::vector<ByteView> pieces;
    size_t from = 0;
    for (size_t c : at) {
      pieces.push_back(v.subspan(from, c - from));
      from = c;
    }
    pieces.push_back(v.subspan(from));
    std::string env;
    ASSERT_TRUE(SealBodyAppend(env, std::span<const ByteView>(pieces), readers_).ok());
    EXPECT_EQ(env.size(), SealedLength(all.size(), readers_)) << at.front();
    Result<Bytes> got = OpenBody(env, bob_.address, bob_.scalar, bob_.pub);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, all) << at.front();
  }
}

TEST_F(EnvelopeTest, ManyReaders) {
  // Enough wraps that "w" outgrows the first look at the JSON's tail.
  std::vector<Party> parties;
  std::vector<Reader> readers;
  for (int i = 0; i < 40; ++i) {
    // The number at the end keeps the addresses distinct. An entry takes about 196 characters (66
    // for the address, 124 for the wrap, 6 for punctuation), so 40 of them come to nearly 8 KB.
    // The first tail window of 4096 bytes starts inside "w" and does not parse; the next, of 8192,
    // reaches back into the ct string.
    parties.push_back(NewParty(std::string(63, 'a') + static_cast<char>('0' + i % 10) +
                               std::to_string(i)));
    readers.push_back({parties.back().address, parties.back().pub});
  }
  Bytes body = crypto::RandomOrDie(200000);
  std::string env = *SealBody(body, readers);
  // Equal addresses would have been merged into one entry, so a count of 40 also shows that they
  // all differ.
  ASSERT_GT(ParseJSON(EnvelopeJSON(env))->at("w").as_object().size(), 39u);
  for (const Party* p : {&parties.front(), &parties[17], &parties.back()}) {
    Result<Bytes> got = OpenBody(env, p->address, p->scalar, p->pub);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, body);
  }
}

TEST_F(EnvelopeTest, Layout) {
  Result<std::string> env = SealBody(AsBytes("hello world"), readers_);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->find_first_of("\r\n"), std::string::npos);
  std::string text = EnvelopeJSON(*env);
  json::value v = *ParseJSON(text);
  const json::object& o = v.as_object();
  // The order is read by iterating the parsed object, so this check and the one on the wraps rely
  // on json::object keeping the order of the text.
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"iv", "ct", "w"}));
  EXPECT_EQ(Base64Decode(std::string(o.at("iv").as_string()))->size(), 12u);
  // The 16-byte tag follows the 11 bytes of ciphertext in the same string.
  EXPECT_EQ(Base64Decode(std::string(o.at("ct").as_string()))->size(), 11u + 16u);
  // Wrap entries in byte order of their keys, each a 92-byte blob.
  std::vector<std::string> readers;
  for (const auto& m : o.at("w").as_object()) {
    readers.emplace_back(m.key());
    // 92 is a 32-byte public key, a 12-byte nonce, the 32-byte content key and a 16-byte tag.
    EXPECT_EQ(Base64Decode(std::string(m.value().as_string()))->size(), 92u);
  }
  EXPECT_EQ(readers, (std::vector<std::string>{"aa11", "bb22"}));
}

TEST_F(EnvelopeTest, EverySealIsFresh) {
  std::string a = *SealBody(AsBytes("same"), readers_);
  std::string b = *SealBody(AsBytes("same"), readers_);
  EXPECT_NE(a, b);
  json::value va = *ParseJSON(EnvelopeJSON(a)), vb = *ParseJSON(EnvelopeJSON(b));
  // Compared member by member, because the whole texts would differ even if just one of the two
  // were fresh.
  EXPECT_NE(va.at("iv"), vb.at("iv"));
  EXPECT_NE(va.at("w").at("aa11"), vb.at("w").at("aa11"));
  EXPECT_EQ(ToString(*OpenBody(a, "aa11", alice_.scalar, alice_.pub)), "same");
  EXPECT_EQ(ToString(*OpenBody(b, "aa11", alice_.scalar, alice_.pub)), "same");
}

TEST_F(EnvelopeTest, LaterReaderWithTheSameAddressReplacesTheEarlier) {
  // Both entries use alice's address, but the first carries bob's public key. The second
  // assignment to the same map key overwrites his wrap, so his scalar must fail below.
  std::vector<Reader> readers = {{"aa11", bob_.pub}, {"aa11", alice_.pub}};
  std::string env = *SealBody(AsBytes("x"), readers);
  EXPECT_EQ(ParseJSON(EnvelopeJSON(env))->at("w").as_object().size(), 1u);
  EXPECT_TRUE(OpenBody(env, "aa11", alice_.scalar, alice_.pub).ok());
  EXPECT_FALSE(OpenBody(env, "aa11", bob_.scalar, bob_.pub).ok());
}

TEST_F(EnvelopeTest, SealFaults) {
  Result<std::string> none = SealBody(AsBytes("x"), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "mail: no readers to encrypt for");
  std::vector<Reader> bad = {{"aa11", alice_.pub}, {"addr:cc33", Bytes(31, 1)}};
  Result<std::string> r = SealBody(AsBytes("x"), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "mail: reader addr:cc33 has a bad enc pubkey (len 31)");
  Result<Bytes> wrap = internal::SealWrap(Bytes(16), alice_.pub);
  ASSERT_FALSE(wrap.ok());
  EXPECT_EQ(wrap.error().text(), "keywrap: key must be 32 bytes");
  EXPECT_EQ(internal::SealWrap(Bytes(32), alice_.pub)->size(), 92u);
}

// Appended after what the text already holds, the envelope opens as one made on its own, and
// the room asked for is there; a seal that fails leaves the text as it was.
TEST_F(EnvelopeTest, AppendedAfterATextAndUndoneOnFailure) {
  Bytes body = crypto::RandomOrDie(100000);
  std::string out = "-----BEGIN-----\n";
  ASSERT_TRUE(SealBodyAppend(out, body, readers_, 300).ok());
  ASSERT_TRUE(out.starts_with("-----BEGIN-----\nkelenc:v1:"));
  // SealBodyAppend reserves the old text, the envelope and the 300 bytes at once, so the caller
  // can write on without a reallocation.
  EXPECT_GE(out.capacity(), out.size() + 300);
  // The opening line is 16 characters with its LF.
  const std::string env = out.substr(16);
  EXPECT_EQ(env.size(), SealBody(body, readers_)->size());
  Result<Bytes> got = OpenBody(env, bob_.address, bob_.scalar, bob_.pub);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, body);

  std::vector<Reader> bad = {{"aa11", alice_.pub}, {"addr:cc33", Bytes(31, 1)}};
  // The empty list is refused before a content key is made, the 31-byte key while the wraps are
  // being made.
  for (const std::vector<Reader>& readers : {std::vector<Reader>{}, bad}) {
    std::string kept = "prefix";
    EXPECT_FALSE(SealBodyAppend(kept, body, readers).ok());
    EXPECT_EQ(kept, "prefix");
  }
}

// The lines of `text` split at `eol`.
std::vector<std::string> Lines(const std::string& text, const std::string& eol) {
  std::vector<std::string> out;
  size_t pos = 0;
  // A text that ends in `eol` gives an empty last element, which lets callers notice a break after
  // the last line. `eol` must not be empty, or find would match at `pos` forever.
  for (size_t at; (at = text.find(eol, pos)) != std::string::npos; pos = at + eol.size())
    out.push_back(text.substr(pos, at - pos));
  out.push_back(text.substr(pos));
  return out;
}

// What Postfix does to a line of over `limit` octets: CR LF SPACE after every `limit` of them.
std::string FoldLikeAServer(const std::string& text, size_t limit = 998) {
  std::string out;
  size_t column = 0;
  for (char c : text) {
    // Tested before the limit, so a line of exactly `limit` characters that already ends here is
    // not folded.
    if (c == '\n') column = 0;
    else if (column == limit) {
      out += "\r\n ";
      // Counts the character about to be added, not the space. With a limit of 4, "abcdefghi"
      // becomes "abcd", " efgh" and " i".
      column = 1;
    } else {
      ++column;
    }
    out += c;
  }
  return out;
}

// Written for mail, the envelope comes in lines of 76 characters, the first one beginning with
// the marker, and only the last one shorter; joined again it is the one-line form.
TEST_F(EnvelopeTest, WrittenInLinesForMail) {
  // Body sizes whose envelopes end inside a line and exactly at its end.
  for (size_t n : {0, 1, 47, 48, 49, 50, 51, 1000, 49153, 200000}) {
    Bytes body = crypto::RandomOrDie(n + 1);
    body.resize(n);
    for (std::string eol : {"\n", "\r\n"}) {
      SCOPED_TRACE(std::to_string(n) + (eol.size() == 2 ? " CR LF" : " LF"));
      // The text before the envelope ends its own line, since the writer counts columns from where
      // it starts, not from the last break in `out`.
      std::string out = "head" + eol;
      ASSERT_TRUE(SealBodyAppend(out, body, readers_, 0, {kArmorLineChars, eol}).ok());
      const std::string env = out.substr(4 + eol.size());
      const std::vector<std::string> lines = Lines(env, eol);
      ASSERT_TRUE(lines.front().starts_with("kelenc:v1:"));
      for (size_t i = 0; i < lines.size(); ++i) {
        // Splitting at one kind of break leaves the other visible: a stray CR or a lone LF would
        // remain inside a line and be found here.
        EXPECT_EQ(lines[i].find_first_of(" \t\r\n"), std::string::npos) << i;
        if (i + 1 < lines.size()) EXPECT_EQ(lines[i].size(), 76u) << i;
        else EXPECT_TRUE(!lines[i].empty() && lines[i].size() <= 76u) << lines[i].size();
      }
      // For n = 0 the envelope has 454 characters, so (454 - 1) / 76 gives 5 breaks and a last
      // line of 74. The length is 459 with LF and 464 with CR LF.
      EXPECT_EQ(SealedLength(n, readers_, {kArmorLineChars, eol}), env.size());
      const std::string joined = JoinEnvelope(env);
      EXPECT_EQ(joined.size(), SealBody(body, readers_)->size());
      EXPECT_EQ(SealedLength(n, readers_), joined.size());
      std::string rewritten;
      AppendEnvelopeLines(rewritten, joined, {kArmorLineChars, eol});
      EXPECT_EQ(rewritten, env);
      std::string again;
      AppendEnvelopeLines(again, env, {kArmorLineChars, eol});
      EXPECT_EQ(again, env) << "lines already there are not broken twice";
      Result<Bytes> got = OpenBody(env, bob_.address, bob_.scalar, bob_.pub);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, body);
      // Takes the joined form because OpenByHand does not remove line breaks.
      EXPECT_EQ(OpenByHand(joined, alice_), body);
    }
  }
}

// Every form an envelope reaches the reader in opens: in lines, folded by a server, in one line;
// nothing but spaces, tabs, CR and LF is passed over.
TEST_F(EnvelopeTest, OpensInLinesFoldedOrInOneLine) {
  const Bytes body = crypto::RandomOrDie(30000);
  const std::string one = *SealBody(body, readers_);
  std::string lf, crlf;
  AppendEnvelopeLines(lf, one, {kArmorLineChars, "\n"});
  AppendEnvelopeLines(crlf, one, {kArmorLineChars, "\r\n"});
  std::string spaced;  // lines that picked up trailing spaces and tabs on the way
  for (const std::string& line : Lines(crlf, "\r\n")) spaced += line + " \t\r\n";
  const struct {
    const char* what;
    std::string text;
  } opens[] = {
      {"one line", one},
      {"lines of LF", lf},
      {"lines of CR LF", crlf},
      {"one line folded by a server", FoldLikeAServer(one)},
      {"lines with trailing white space", spaced},
      {"a break after the marker", "kelenc:v1:\r\n " + one.substr(10)},
      {"a line break after it", one + "\n"},
      {"four characters of white space after it", one + "\r\n\r\n"},
      {"spaces in the first group", "kelenc:v1:" + one.substr(10, 2) + "  " + one.substr(12)},
  };
  for (const auto& c : opens) {
    for (const Party* p : {&alice_, &bob_}) {
      Result<Bytes> got = OpenBody(c.text, p->address, p->scalar, p->pub);
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().text();
      EXPECT_EQ(*got, body) << c.what;
      Result<Bytes> ref = internal::OpenBodyReference(c.text, p->address, p->scalar, p->pub);
      ASSERT_TRUE(ref.ok()) << c.what;
      EXPECT_EQ(*ref, body);
    }
  }
  // Anything else in the base64 is still refused; the marker must still open the text.
  const size_t mid = lf.size() / 2;
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"a dot", lf.substr(0, mid) + "." + lf.substr(mid)},
      {"a no-break space", lf.substr(0, mid) + "\xC2\xA0" + lf.substr(mid)},
      {"a vertical tab", lf.substr(0, mid) + "\v" + lf.substr(mid)},
      {"a form feed", lf.substr(0, mid) + "\f" + lf.substr(mid)},
      {"a NUL", lf.substr(0, mid) + std::string(1, '\0') + lf.substr(mid)},
      {"a NUL in one line", one.substr(0, one.size() / 2) + std::string(1, '\0') +
                                one.substr(one.size() / 2)},
  };
  for (const auto& c : refused) {
    Result<Bytes> got = OpenBody(c.text, bob_.address, bob_.scalar, bob_.pub);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(got.error().text().starts_with("mail: bad envelope base64: "))
        << got.error().text();
  }
  EXPECT_FALSE(OpenBody(lf.substr(0, 77) + lf.substr(154), bob_.address, bob_.scalar, bob_.pub)
                   .ok())
      << "a line left out";
  for (std::string text : {" " + one, "kel\nenc:v1:" + one.substr(10)})
    EXPECT_EQ(ToString(*OpenBody(text, bob_.address, bob_.scalar, bob_.pub)), text);
}

TEST_F(EnvelopeTest, TextWithoutTheMarkerIsThePlainBody) {
  // The version is part of the marker, so "v2" is plain text here and not an error.
  for (std::string text : {"", "plain words", "kelenc:v2:abcd", " kelenc:v1:"}) {
    Result<Bytes> got = OpenBody(text, "aa11", alice_.scalar, alice_.pub);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(ToString(*got), text);
  }
}

TEST_F(EnvelopeTest, OpenFaults) {
  std::string env = *SealBody(AsBytes("hello"), readers_);
  json::value v = *ParseJSON(EnvelopeJSON(env));
  // Copies the valid object and replaces one member, so each case has a single fault and `v` stays
  // unchanged for the next.
  auto with = [&](const char* key, json::value value) {
    json::value c = v;
    c.as_object()[key] = std::move(value);
    return Wrap(json::serialize(c));
  };
  std::string ct_b64(v.at("ct").as_string());
  Bytes ct = *Base64Decode(ct_b64);
  // With a 5-byte body the first byte is ciphertext and the last belongs to the tag, so the two
  // flips cover both parts.
  ct[0] ^= 1;
  Bytes tag_flip = *Base64Decode(ct_b64);
  tag_flip.back() ^= 1;

  // The cases follow the order in which openSlow works: outer base64, JSON, finding the wrap,
  // opening it, iv, ct, and last the authentication. A blob of 59 bytes is one less than public
  // key, nonce and tag need together, and "AAAA" decodes to 3 bytes, fewer than a tag.
  struct Case {
    const char* what;
    std::string text;
    std::string key;
    std::string want;  // whole text, or the beginning when it ends in ": "
  } cases[] = {
      {"not base64", "kelenc:v1:@@@@", "aa11", "mail: bad envelope base64: "},
      {"base64 bad length", "kelenc:v1:abc", "aa11", "mail: bad envelope base64: "},
      {"not json", Wrap("{\"iv\":"), "aa11", "mail: bad envelope json: "},
      {"trailing data", Wrap(EnvelopeJSON(env) + "x"), "aa11", "mail: bad envelope json: "},
      {"array", Wrap("[1,2]"), "aa11", "mail: bad envelope json: "},
      {"iv a number", with("iv", 5), "aa11", "mail: bad envelope json: "},
      {"w a string", with("w", "x"), "aa11", "mail: bad envelope json: "},
      {"w entry a number", with("w", json::object{{"aa11", 1}}), "aa11",
       "mail: bad envelope json: "},
      {"no entry", env, "cc33", "mail: no wrap for cc33"},
      {"case differs", env, "AA11", "mail: no wrap for AA11"},
      {"no w at all", Wrap("{\"iv\":\"\",\"ct\":\"\"}"), "aa11", "mail: no wrap for aa11"},
      {"wrap not base64", with("w", json::object{{"aa11", "!!!!"}}), "aa11", "illegal base64 "},
      {"wrap too short", with("w", json::object{{"aa11", json::string(Base64Encode(Bytes(59)))}}),
       "aa11", "keywrap: wrap blob too short"},
      {"iv of 11 bytes", with("iv", json::string(Base64Encode(Bytes(11)))), "aa11",
       "keywrap: a GCM nonce must be 12 bytes, not 11"},
      {"iv not base64", with("iv", "****"), "aa11", "illegal base64 "},
      {"ct not base64", with("ct", "****"), "aa11", "illegal base64 "},
      {"ct altered", with("ct", json::string(Base64Encode(ct))), "aa11", keywrap::kAuthFailed},
      {"tag altered", with("ct", json::string(Base64Encode(tag_flip))), "aa11",
       keywrap::kAuthFailed},
      {"ct shorter than a tag", with("ct", "AAAA"), "aa11", keywrap::kAuthFailed},
  };
  for (const Case& c : cases) {
    // openStreaming reports just true or false, so the texts compared here come from the reference
    // path that OpenBody takes afterwards.
    Result<Bytes> r = OpenBody(c.text, c.key, alice_.scalar, alice_.pub);
    ASSERT_FALSE(r.ok()) << c.what;
    if (c.want.ends_with(": ") || c.want.ends_with(" "))
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.what << ": " << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.want) << c.what;
  }
  // A wrong private key for an existing entry: the wrap does not open.
  Result<Bytes> wrong = OpenBody(env, "aa11", bob_.scalar, bob_.pub);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), keywrap::kAuthFailed);
}

TEST_F(EnvelopeTest, OpensEnvelopesInAnyValidJSONForm) {
  Bytes body = crypto::RandomOrDie(100000);
  std::string env = *SealBody(body, readers_);
  json::value v = *ParseJSON(EnvelopeJSON(env));
  std::string iv(v.at("iv").as_string()), ct(v.at("ct").as_string());
  std::string w = json::serialize(v.at("w"));
  std::string escaped_ct;  // "/" may be written "\/" in JSON
  for (char c : ct) escaped_ct += c == '/' ? std::string("\\/") : std::string(1, c);
  // Makes sure that the ct has a slash in it; without one the escaped form would be the same as
  // the plain one and test nothing.
  ASSERT_NE(escaped_ct, ct);
  const std::string forms[] = {
      "{ \"iv\" : \"" + iv + "\", \"ct\": \"" + ct + "\", \"w\": " + w + " }",
      "{\"w\":" + w + ",\"ct\":\"" + ct + "\",\"iv\":\"" + iv + "\"}",
      "{\"iv\":\"" + iv + "\",\"ct\":\"" + escaped_ct + "\",\"w\":" + w + "}",
      "{\"iv\":\"" + iv + "\",\"ct\":\"" + ct + "\",\"w\":" + w + ",\"extra\":[1,{}]}",
  };
  // The first two forms lack the fixed opening that openStreaming looks for, and the third stops
  // it at a backslash, so the reference path opens them. The last can still be streamed, as
  // envelopeParts ignores members it does not know.
  for (const std::string& f : forms) {
    Result<Bytes> got = OpenBody(Wrap(f), "bb22", bob_.scalar, bob_.pub);
    ASSERT_TRUE(got.ok()) << got.error().text() << "\n" << f.substr(0, 80);
    EXPECT_EQ(*got, body);
  }
  // A member repeated after the large string is still refused as the strict reader refuses it.
  std::string dup = "{\"iv\":\"" + iv + "\",\"ct\":\"" + ct + "\",\"w\":" + w + ",\"ct\":\"\"}";
  Result<Bytes> r = OpenBody(Wrap(dup), "bb22", bob_.scalar, bob_.pub);
  ASSERT_FALSE(r.ok());
  // The shortened JSON in openStreaming keeps the "ct" key with an empty string, so the repeated
  // key makes it unparsable at every window size. The reference path then supplies this error.
  EXPECT_TRUE(r.error().text().starts_with("mail: bad envelope json: ")) << r.error().text();
}

}  // namespace
}  // namespace corvane::mail

namespace corvane::mail {
namespace {

// A large ciphertext read in many pieces: one changed base64 digit anywhere in it, in the first
// piece, a middle one, the last one or the tag, is refused as the reference path refuses it and
// gives no body; with wraps too many for the first look at the tail, the same.
TEST_F(EnvelopeTest, TamperingInsideALargeCiphertextIsRefused) {
  std::vector<Reader> readers = readers_;
  std::vector<Party> extra;
  for (int i = 0; i < 40; ++i) {
    extra.push_back(NewParty(std::string(60, 'c') + std::to_string(1000 + i)));
    readers.push_back({extra.back().address, extra.back().pub});
  }
  const Bytes body = crypto::RandomOrDie(3 * 1024 * 1024 + 17);  // about 64 pieces of 48 KiB
  for (const auto* set : {&readers_, &readers}) {
    SCOPED_TRACE(set->size());
    const std::string env = *SealBody(body, *set);
    const std::string json_text = EnvelopeJSON(env);
    const size_t ct = json_text.find("\"ct\":\"") + 6;
    const size_t ct_end = json_text.find('"', ct);
    ASSERT_GT(ct_end - ct, 4u * 1024 * 1024);
    ASSERT_EQ(*OpenBody(env, bob_.address, bob_.scalar, bob_.pub), body);
    for (size_t at : {ct + 10, ct + (ct_end - ct) / 2, ct_end - 70000, ct_end - 10, ct_end - 3}) {
      SCOPED_TRACE(at - ct);
      std::string changed = json_text;
      changed[at] = changed[at] == 'A' ? 'B' : 'A';
      // Also a character outside the alphabet, which the decoding itself refuses.
      std::string broken = json_text;
      broken[at] = '*';
      ASSERT_FALSE(OpenBody(Wrap(broken), bob_.address, bob_.scalar, bob_.pub).ok());
      const std::string tampered = Wrap(changed);
      Result<Bytes> got = OpenBody(tampered, bob_.address, bob_.scalar, bob_.pub);
      Result<Bytes> ref =
          internal::OpenBodyReference(tampered, bob_.address, bob_.scalar, bob_.pub);
      ASSERT_FALSE(got.ok());
      ASSERT_FALSE(ref.ok());
      EXPECT_EQ(got.error().text(), ref.error().text());
    }
  }
}

// The envelope of `json_text` laid out by hand: the marker, the reference base64, a break
// after every `width` characters from the marker on.
std::string LaidOutByHand(const std::string& json_text, LineBreaks lines) {
  const std::string one = Wrap(json_text);
  std::string out;
  for (size_t i = 0; i < one.size(); ++i) {
    if (lines.width != 0 && i > 0 && i % lines.width == 0) out += lines.eol;
    out += one[i];
  }
  return out;
}

// Byte for byte what the reference encoders make of the same JSON, in one line and in lines,
// sealed whole or from pieces: sizes about the base64 group, a line's 57 bytes and the step.
TEST_F(EnvelopeTest, SealedTextIsTheReferenceEncodingOfItsJSON) {
  const LineBreaks layouts[] = {{}, {kArmorLineChars, "\n"}, {kArmorLineChars, "\r\n"}};
  for (size_t n : {0, 1, 2, 3, 47, 48, 49, 57, 76, 77, 49151, 49152, 49153, 200001}) {
    const Bytes body = crypto::RandomOrDie(n + 1);
    const ByteView all = ByteView(body).first(n);
    for (const LineBreaks& lines : layouts) {
      for (bool cut : {false, true}) {
        SCOPED_TRACE(std::to_string(n) + " width " + std::to_string(lines.width) +
                     (lines.eol.size() == 2 ? " CR LF" : "") + (cut ? " in pieces" : ""));
        std::vector<ByteView> pieces = {all};
        if (cut) pieces = {all.first(n / 3), all.subspan(n / 3, n / 3), all.subspan(n / 3 * 2)};
        std::string out = "x";
        ASSERT_TRUE(
            SealBodyAppend(out, std::span<const ByteView>(pieces), readers_, 0, lines).ok());
        const std::string env = out.substr(1);
        const std::string joined = JoinEnvelope(env);
        const std::string text = EnvelopeJSON(joined);
        json::value v = *ParseJSON(text);
        const json::object& o = v.as_object();
        EXPECT_EQ(text, "{\"iv\":\"" + std::string(o.at("iv").as_string()) + "\",\"ct\":\"" +
                            std::string(o.at("ct").as_string()) +
                            "\",\"w\":" + json::serialize(o.at("w")) + "}");
        EXPECT_EQ(env, LaidOutByHand(text, lines));
        EXPECT_EQ(OpenByHand(joined, alice_), Bytes(all.begin(), all.end()));
      }
    }
  }
}

// However the envelope is laid out in lines, the reader gives what the reference reader gives:
// the same body, or the same error. Regular lines with every length of last line the sizes
// give, another width, a break at the end, breaks unlike the first, white space inside a line,
// a line left out or doubled. Past a MiB the decoding runs on a second thread.
TEST_F(EnvelopeTest, OpensAnyLayoutAsTheReferenceDoes) {
  for (size_t n : {0, 1, 2, 3, 47, 48, 49, 57, 76, 77, 1000, 49153, (1 << 20) + 5}) {
    Bytes body = crypto::RandomOrDie(n + 1);
    body.resize(n);
    const std::string one = *SealBody(body, readers_);
    for (std::string eol : {"\n", "\r\n"}) {
      std::string lined, narrow;
      AppendEnvelopeLines(lined, one, {kArmorLineChars, eol});
      AppendEnvelopeLines(narrow, one, {64, eol});
      const size_t mid = lined.size() / 2, brk = lined.find(eol, mid);
      const std::string other = eol == "\n" ? "\r\n" : "\n";
      const struct {
        const char* what;
        std::string text;
      } cases[] = {
          {"lines", lined},
          {"lines of 64", narrow},
          {"a break at the end", lined + eol},
          {"a break unlike the first",
           brk == std::string::npos ? lined
                                    : lined.substr(0, brk) + other + lined.substr(brk + eol.size())},
          {"a space inside a line", lined.substr(0, mid) + " " + lined.substr(mid)},
          {"a character left out", lined.substr(0, mid) + lined.substr(mid + 1)},
          {"a line left out", lined.substr(0, 78) + lined.substr(std::min(lined.size(), 156 + 2 * eol.size()))},
          {"a line doubled", lined.substr(0, 76 + eol.size()) + lined.substr(10)},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(n) + (eol.size() == 2 ? " CR LF: " : " LF: ") + c.what);
        Result<Bytes> got = OpenBody(c.text, bob_.address, bob_.scalar, bob_.pub);
        Result<Bytes> ref =
            internal::OpenBodyReference(c.text, bob_.address, bob_.scalar, bob_.pub);
        ASSERT_EQ(got.ok(), ref.ok()) << (ref.ok() ? got.error().text() : ref.error().text());
        if (ref.ok()) EXPECT_EQ(*got, *ref);
        else EXPECT_EQ(got.error().text(), ref.error().text());
      }
      EXPECT_EQ(*OpenBody(lined, bob_.address, bob_.scalar, bob_.pub), body);
    }
  }
}

// Random bodies (some past a MiB, decoded by two threads) in random layouts, each with one
// hostile change or none: a digit changed, a character outside the alphabet, white space put
// in, a character dropped, the text cut short. The reader gives what the reference reader
// gives: the same body, or the same error.
TEST_F(EnvelopeTest, RandomDamageOpensAsTheReferenceDoes) {
  std::mt19937_64 rng(27);
  const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char* const kSpaces[] = {" ", "\t", "\r\n", "\n"};
  for (int round = 0; round < 48; ++round) {
    const size_t n = round % 8 == 0 ? (1 << 20) + rng() % 150000 : rng() % 3000;
    Bytes body = crypto::RandomOrDie(n + 1);
    body.resize(n);
    const std::string one = *SealBody(body, readers_);
    std::string text;
    const int layout = static_cast<int>(rng() % 3);
    if (layout == 0) text = one;
    else AppendEnvelopeLines(text, one, {kArmorLineChars, layout == 1 ? "\r\n" : "\n"});
    const size_t at = 10 + rng() % (text.size() - 10);
    const int change = static_cast<int>(rng() % 6);
    switch (change) {
      case 0: text[at] = kDigits[(kDigits.find(text[at]) + 1 + rng() % 63) % 64]; break;
      case 1: text[at] = '*'; break;
      case 2: text.insert(at, kSpaces[rng() % 4]); break;
      case 3: text.erase(at, 1); break;
      case 4: text.resize(at); break;
      default: break;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(n) + " bytes, layout " +
                 std::to_string(layout) + ", change " + std::to_string(change) + " at " +
                 std::to_string(at));
    Result<Bytes> got = OpenBody(text, bob_.address, bob_.scalar, bob_.pub);
    Result<Bytes> ref = internal::OpenBodyReference(text, bob_.address, bob_.scalar, bob_.pub);
    ASSERT_EQ(got.ok(), ref.ok()) << (ref.ok() ? got.error().text() : ref.error().text());
    if (ref.ok()) EXPECT_EQ(*got, *ref);
    else EXPECT_EQ(got.error().text(), ref.error().text());
    if (change == 5) {
      EXPECT_EQ(*got, body);
    }
  }
}

}  // namespace
}  // namespace corvane::mail
