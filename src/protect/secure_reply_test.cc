#include "protect/secure_reply.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "keywrap/keywrap.h"
#include "protect/extract.h"
#include "protect/secure_keys.h"
#include "protect/secure_reply_build.h"

namespace corvane::protect {
namespace {

constexpr int64_t kTs = 1700000000000000000;

std::string U32(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string Rep(size_t n, uint8_t b) { return std::string(n, static_cast<char>(b)); }
Bytes B(size_t n, uint8_t b) { return Bytes(n, b); }

SecureReply FixedReply(int v) {
  SecureReply r;
  r.v = v;
  r.thread = std::string(64, 'c');
  r.from_sealed = B(316, 0xaa);
  r.ts_nano = kTs;
  r.iv = B(12, 0x33);
  r.ct = B(20, 0x44);
  r.wrap_sender = B(92, 0x66);
  r.wrap_link = B(60, 0x55);
  r.key_commit = std::string(64, 'b');
  r.gateway_pub = B(32, 0x77);
  if (v == 2) {
    r.files_iv = B(12, 0x12);
    r.files_ct = B(17, 0x13);
  }
  return r;
}

// Layouts written out; identifiers computed independently (Python hashlib).
TEST(SecureReplyBytes, GoldenSignableAndID) {
  const std::string text_hash = ToString(ContentHash(B(12, 0x33), B(20, 0x44)));
  std::string common = U32(64) + std::string(64, 'c') + U32(316) + Rep(316, 0xaa) +
                       std::string("\x17\x97\x9c\xfe\x36\x2a\x00\x00", 8) + U32(32) + text_hash +
                       U32(92) + Rep(92, 0x66) + U32(60) + Rep(60, 0x55) + U32(64) +
                       std::string(64, 'b') + U32(32) + Rep(32, 0x77);
  const SecureReply v1 = FixedReply(1);
  EXPECT_EQ(HexEncode(v1.Signable()), HexEncode(AsBytes("corvane-secure-reply:v1" + common)));
  EXPECT_EQ(v1.Signable().size(), 719u);
  EXPECT_EQ(v1.DeriveID(), "083115b4c9bd0537fb4ad5e69dec062fabb2e3e6a3d41ba6539d72e8bc8d5100");

  const SecureReply v2 = FixedReply(2);
  const std::string files_hash = ToString(ContentHash(B(12, 0x12), B(17, 0x13)));
  EXPECT_EQ(HexEncode(v2.Signable()),
            HexEncode(AsBytes("corvane-secure-reply:v2" + common + U32(32) + files_hash)));
  EXPECT_EQ(v2.DeriveID(), "a6b07f79c5f76020e300451b90f77c3098233c4ece03ed93215c6d2e346d41f2");
}

struct X25519Pair {
  Bytes scalar, pub;
};
X25519Pair NewX25519() {
  X25519Pair p{crypto::RandomOrDie(32), {}};
  p.pub = *crypto::X25519PublicFromScalar(p.scalar);
  return p;
}

struct Fixture {
  crypto::Ed25519Key gateway = *crypto::Ed25519Key::Generate();
  X25519Pair sender = NewX25519();
  std::string sender_address = std::string(64, 'e');

  SecureReplyInput Input(std::vector<SecureAttachment> files = {}) const {
    SecureReplyInput in;
    in.thread = std::string(64, 'c');
    in.reply_pub = sender.pub;
    in.sender_address = sender_address;
    in.author = "carol@example.net";
    in.text = "Thanks, received.";
    in.files = std::move(files);
    in.link_wrap_key = B(32, 9);
    in.ts_nano = kTs;
    return in;
  }
  BuiltSecureReply Build(std::vector<SecureAttachment> files = {}) const {
    auto b = BuildSecureReply(Input(std::move(files)), gateway);
    EXPECT_TRUE(b.ok());
    return *b;
  }
  // A reply whose text is `content` (JSON), sealed by hand, keyed as the sender's.
  SecureReply WithContent(std::string_view content, int v = 1) const {
    SecureReply r = Build().reply;
    Bytes key = crypto::RandomOrDie(32);
    auto sealed = keywrap::AESSeal(key, AsBytes(content));
    r.v = v;
    r.iv = sealed->nonce;
    r.ct = sealed->ciphertext;
    r.wrap_sender = *keywrap::SealBytes(AsBytes(kSecureReplyWrapTag), key, sender.pub);
    r.key_commit = KeyCommit(key);
    if (v == 2) {
      r.files_iv = B(12, 1);
      r.files_ct = B(16, 2);
    }
    SignSecureReply(r, gateway);
    return r;
  }
};

TEST(SecureReplyVerify, FirstFailingCheck) {
  Fixture f;
  const SecureReply v1 = f.Build().reply;
  const SecureReply v2 = f.Build({SecureAttachment{"a.txt", "text/plain", ToBytes("hi")}}).reply;
  ASSERT_TRUE(v1.Verify().ok());
  ASSERT_TRUE(v2.Verify().ok());
  struct Case {
    std::string name;
    const SecureReply* base;
    std::function<void(SecureReply&)> change;
    std::string want;
  } cases[] = {
      {"version 3", &v1, [](auto& r) { r.v = 3; },
       "protect: secure reply version 3 is not supported"},
      {"v1 with files iv", &v1, [](auto& r) { r.files_iv = B(12, 1); },
       "protect: malformed secure reply"},
      {"v2 files iv 11", &v2, [](auto& r) { r.files_iv.pop_back(); },
       "protect: secure reply files out of bounds"},
      {"v2 files ct 15", &v2, [](auto& r) { r.files_ct.resize(15); },
       "protect: secure reply files out of bounds"},
      {"v2 no files", &v2, [](auto& r) { r.files_iv.clear(), r.files_ct.clear(); },
       "protect: secure reply files out of bounds"},
      {"upper-case thread", &v1, [](auto& r) { r.thread = std::string(64, 'C'); },
       "protect: malformed secure reply"},
      {"from sealed 315", &v1, [](auto& r) { r.from_sealed.pop_back(); },
       "protect: malformed secure reply"},
      {"time 0", &v1, [](auto& r) { r.ts_nano = 0; }, "protect: malformed secure reply"},
      {"gateway key 31", &v1, [](auto& r) { r.gateway_pub.pop_back(); },
       "protect: malformed secure reply"},
      {"iv 13", &v1, [](auto& r) { r.iv.push_back(0); },
       "protect: secure reply content out of bounds"},
      {"ct 15", &v1, [](auto& r) { r.ct.resize(15); },
       "protect: secure reply content out of bounds"},
      {"ct 65537", &v1, [](auto& r) { r.ct.resize(65537); },
       "protect: secure reply content out of bounds"},
      {"ct 16 passes the bounds", &v1, [](auto& r) { r.ct.resize(16); },
       "protect: secure reply id does not match its contents"},
      {"ct 65536 passes the bounds", &v1, [](auto& r) { r.ct.resize(65536); },
       "protect: secure reply id does not match its contents"},
      {"wrap link 61", &v1, [](auto& r) { r.wrap_link.push_back(0); },
       "protect: malformed key wraps in secure reply"},
      {"wrap sender 91", &v1, [](auto& r) { r.wrap_sender.pop_back(); },
       "protect: malformed key wraps in secure reply"},
      {"commitment short", &v1, [](auto& r) { r.key_commit.pop_back(); },
       "protect: malformed key wraps in secure reply"},
      {"wrap link byte", &v1, [](auto& r) { r.wrap_link[0] ^= 1; },
       "protect: secure reply id does not match its contents"},
      {"files byte", &v2, [](auto& r) { r.files_ct[0] ^= 1; },
       "protect: secure reply id does not match its contents"},
      {"signature", &v1, [](auto& r) { r.signature[63] ^= 1; },
       "protect: secure reply signature verification failed"},
      {"signed by another key", &v1,
       [](auto& r) { r.signature = crypto::Ed25519Key::Generate()->Sign(r.Signable()); },
       "protect: secure reply signature verification failed"},
  };
  for (const Case& c : cases) {
    SecureReply r = *c.base;
    c.change(r);
    Status s = r.Verify();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(VerifySecureReply(nullptr).error().text(), "protect: nil secure reply");
  auto back = SecureReply::FromJSON(*ParseJSON(ToJSON(v2.ToJSON())));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v2);
  EXPECT_FALSE(ToJSON(v1.ToJSON()).find("files_iv") != std::string::npos);
}

TEST(SecureReplyOpen, TextAuthorAndFiles) {
  Fixture f;
  const std::vector<SecureAttachment> files = {
      {"report.pdf", "application/pdf", ToBytes("%PDF")}, {"notes.txt", "", ToBytes("n")}};
  const SecureReply r = f.Build(files).reply;
  auto content = OpenReplyAsSender(r, f.sender.scalar, f.sender.pub);
  ASSERT_TRUE(content.ok()) << content.error().text();
  EXPECT_EQ(content->text, "Thanks, received.");
  EXPECT_EQ(content->from, "carol@example.net");
  ASSERT_TRUE(content->files.has_value());
  EXPECT_EQ(content->files->count, 2);
  EXPECT_EQ(*OpenReplyFrom(r, f.sender.scalar, f.sender.pub), "carol@example.net");
  auto opened = OpenReplyFilesAsSender(r, f.sender.scalar, f.sender.pub);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, files);

  const X25519Pair other = NewX25519();
  for (auto err : {OpenReplyAsSender(r, other.scalar, other.pub).error().text(),
                   OpenReplyFrom(r, other.scalar, other.pub).error().text(),
                   OpenReplyFilesAsSender(r, other.scalar, other.pub).error().text()})
    EXPECT_EQ(err, "protect: this reply is not for your key");

  const SecureReply v1 = f.Build().reply;
  EXPECT_TRUE(OpenReplyFilesAsSender(v1, other.scalar, other.pub)->empty());  // never opened
}

TEST(SecureReplyOpen, AuthorForms) {
  Fixture f;
  struct Case {
    std::string name;
    Bytes plain;
    std::string want;  // the address, or the error
  } cases[] = {
      {"254 bytes and zeros", [] {
         Bytes b(256, 0);
         std::string a = std::string(240, 'a') + "@example.test";  // 253 bytes
         a = "b" + a;
         std::copy(a.begin(), a.end(), b.begin());
         return b;
       }(), "b" + std::string(240, 'a') + "@example.test"},
      // 255 meaningful bytes: one more than any valid address.
      {"255 bytes", [] {
         Bytes b(256, 0);
         std::string a = std::string(242, 'a') + "@example.test";
         std::copy(a.begin(), a.end(), b.begin());
         return b;
       }(), "protect: malformed reply author"},
      {"upper case", [] {
         Bytes b(256, 0);
         std::string a = "Carol@example.net";
         std::copy(a.begin(), a.end(), b.begin());
         return b;
       }(), "protect: malformed reply author"},
      {"255 bytes of plaintext", Bytes(255, 'a'), "protect: malformed reply author"},
      {"not an address", [] {
         Bytes b(256, 0);
         b[0] = 'x';
         return b;
       }(), "protect: malformed reply author"},
  };
  for (const Case& c : cases) {
    SecureReply r = f.Build().reply;
    r.from_sealed = *keywrap::SealBytes(AsBytes(kSecureReplyFromTag), c.plain, f.sender.pub);
    auto got = OpenReplyFrom(r, f.sender.scalar, f.sender.pub);
    EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want) << c.name;
  }
}

TEST(SecureReplyOpen, ContentRules) {
  Fixture f;
  const std::string t(64, 'c');
  const std::string h(64, 'd');
  struct Case {
    std::string name;
    std::string content;
    int v;
    std::string want;  // empty: opens
  } cases[] = {
      {"plain v1", R"({"thread":")" + t + R"(","from":"a@b.c","text":"x"})", 1, ""},
      {"extra member", R"({"thread":")" + t + R"(","from":"a@b.c","text":"x","more":1})", 1,
       "protect: the reply is not readable"},
      {"repeated text", R"({"thread":")" + t + R"(","from":"a@b.c","text":"x","text":"y"})", 1,
       "protect: the reply is not readable"},
      {"trailing data", R"({"thread":")" + t + R"(","from":"a@b.c","text":"x"} 1)", 1,
       "protect: the reply is not readable"},
      {"missing from", R"({"thread":")" + t + R"(","text":"x"})", 1,
       "protect: the reply is not readable"},
      {"number text", R"({"thread":")" + t + R"(","from":"a@b.c","text":5})", 1,
       "protect: the reply is not readable"},
      {"upper-case thread", R"({"thread":")" + std::string(64, 'C') +
                                R"(","from":"a@b.c","text":"x"})",
       1, "protect: the reply is not readable"},
      {"count 05", R"({"thread":")" + t + R"(","from":"a","text":"x","files":{"count":05,"hash":")" +
                       h + R"("}})",
       2, "protect: the reply is not readable"},
      {"count 21", R"({"thread":")" + t + R"(","from":"a","text":"x","files":{"count":21,"hash":")" +
                       h + R"("}})",
       2, "protect: the reply is not readable"},
      {"count 1.0", R"({"thread":")" + t +
                        R"(","from":"a","text":"x","files":{"count":1.0,"hash":")" + h + R"("}})",
       2, "protect: the reply is not readable"},
      {"files with extra key", R"({"thread":")" + t +
                                   R"(","from":"a","text":"x","files":{"count":1,"hash":")" + h +
                                   R"(","n":1}})",
       2, "protect: the reply is not readable"},
      {"v2 without files", R"({"thread":")" + t + R"(","from":"a@b.c","text":"x"})", 2,
       "protect: the reply's files are not the ones its text names"},
      {"v2 with another hash", R"({"thread":")" + t +
                                   R"(","from":"a","text":"x","files":{"count":1,"hash":")" + h +
                                   R"("}})",
       2, "protect: the reply's files are not the ones its text names"},
      {"v1 naming files", R"({"thread":")" + t +
                              R"(","from":"a","text":"x","files":{"count":1,"hash":")" + h +
                              R"("}})",
       1, "protect: the reply's files were removed"},
      {"nested too deep", R"({"thread":")" + t + R"(","from":"a","text":"x","files":)" +
                              std::string(40, '[') + std::string(40, ']') + "}",
       1, "protect: the reply is not readable"},
  };
  for (const Case& c : cases) {
    SecureReply r = f.WithContent(c.content, c.v);
    auto got = OpenReplyAsSender(r, f.sender.scalar, f.sender.pub);
    EXPECT_EQ(got.ok() ? "" : got.error().text(), c.want) << c.name;
  }

  SecureReply r = f.Build().reply;
  r.key_commit[0] = r.key_commit[0] == '0' ? '1' : '0';
  EXPECT_EQ(OpenReplyAsSender(r, f.sender.scalar, f.sender.pub).error().text(),
            "protect: the reply key does not match its commitment");
  r = f.Build().reply;
  r.ct[0] ^= 1;
  EXPECT_EQ(OpenReplyAsSender(r, f.sender.scalar, f.sender.pub).error().text(),
            "protect: the reply could not be decrypted");
}

TEST(SecureReplyFiles, ParseAndLimits) {
  const std::string t(64, 'c');
  auto parse = [&](const std::string& json) {
    auto r = ParseReplyFiles(AsBytes(json), t);
    return r.ok() ? std::string() : r.error().text();
  };
  const std::string file = R"({"name":"a.txt","data":"aGk="})";
  EXPECT_EQ(parse(R"({"thread":")" + t + R"(","files":[)" + file + "]}"), "");
  EXPECT_EQ(parse(R"({"thread":")" + std::string(64, 'd') + R"(","files":[)" + file + "]}"),
            "protect: the reply's files belong to another message");
  for (std::string bad : {
           R"({"thread":")" + t + R"(","files":[]})",
           R"({"thread":")" + t + R"(","files":[{"name":"a","data":"aGk"}]})",   // unpadded
           R"({"thread":")" + t + R"(","files":[{"name":"a","data":"aGl="}]})",  // stray bits
           R"({"thread":")" + t + R"(","files":[{"name":"a","data":"aG k="}]})",
           R"({"thread":")" + t + R"(","files":[{"name":"","data":"aGk="}]})",
           R"({"thread":")" + t + R"(","files":[{"name":"a","data":"aGk=","size":2}]})",
           R"({"thread":")" + t + R"(","files":[{"name":"a","data":"aGk=","type":1}]})",
           R"({"thread":")" + t + R"(","files":[)" + file + "],\"x\":1}",
       })
    EXPECT_EQ(parse(bad), "protect: the reply's files are not readable") << bad;

  std::string many = R"({"thread":")" + t + R"(","files":[)";
  for (int i = 0; i < 21; ++i) many += (i ? "," : "") + file;
  EXPECT_EQ(parse(many + "]}"), "protect: the reply's files are not readable");

  // The limits on a decoded list.
  std::vector<SecureAttachment> files(21, SecureAttachment{"a", "", ToBytes("x")});
  EXPECT_EQ(CheckReplyFiles(files).error().text(), "protect: a reply can carry at most 20 files");
  files.assign(2, SecureAttachment{"a", "", Bytes(5000000, 1)});
  EXPECT_TRUE(CheckReplyFiles(files).ok());
  files[1].data.push_back(1);
  EXPECT_EQ(CheckReplyFiles(files).error().text(),
            "protect: a reply's files can be at most 10000000 bytes together");
  files = {{"a", "", {}}};
  EXPECT_EQ(CheckReplyFiles(files).error().text(), "protect: a reply's file is empty");
  files = {{"", "", {1}}};
  EXPECT_EQ(CheckReplyFiles(files).error().text(), "protect: a reply's file has no name");
}

TEST(SecureReplyFiles, FileNames) {
  const std::string path = "protect: a reply's file name holds a path or a control character";
  const std::string not_name = "protect: a reply's file name is not a name";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"report.pdf", ""},
      {"Straße – plan (v2).txt", ""},
      {"..", not_name},
      {".", not_name},
      {"...", ""},
      {"a\xff", not_name},
      {"../x", path},
      {"a/b", path},
      {"a\\b", path},
      {"a\tb", path},
      {"a\x7f", path},
      {"a\xc2\x85", path},                 // U+0085
      {"gpj.\xE2\x80\xAE" "exe", path},     // U+202E
      {"\xE2\x80\xAD" "abc", path},         // U+202D
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "protect: a reply's file name is longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    Status s = CheckReplyFileName(c.name);
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.want) << c.name;
  }
}

TEST(SecureReplyFiles, OpenedFilesMustMatchTheText) {
  Fixture f;
  const SecureReply r = f.Build({{"a.txt", "", ToBytes("a")}}).reply;
  Bytes key =
      *keywrap::Open(AsBytes(kSecureReplyWrapTag), r.wrap_sender, f.sender.scalar, f.sender.pub);
  ASSERT_TRUE(OpenReplyFiles(r, key).ok());

  // Files sealed under the right key but naming a path.
  SecureReply bad = r;
  auto files_key = ReplyFilesKey(key);
  const std::string plain =
      R"({"thread":")" + r.thread + R"(","files":[{"name":"../a","data":"YQ=="}]})";
  auto sealed = keywrap::AESSeal(*files_key, AsBytes(plain));
  bad.files_iv = sealed->nonce;
  bad.files_ct = sealed->ciphertext;
  // The text still names the old hash: the files no longer match it.
  EXPECT_EQ(OpenReplyFiles(bad, key).error().text(),
            "protect: the reply's files are not the ones its text names");
}

TEST(ReplyMail, NoticeRecognition) {
  Fixture f;
  const BuiltSecureReply built = f.Build();
  const std::string id = built.reply.id;
  const std::string body = ReplyMailBody(built.envelope, id);
  EXPECT_TRUE(body.ends_with("\n--\ncorvane-reply:v1:" + id + "\n"));
  EXPECT_TRUE(body.starts_with("Someone you sent a Corvane secure link to has replied.\n\n"));

  auto crlf = [](std::string s) {
    std::string o;
    for (char c : s) o += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return o;
  };
  // The envelope in lines of 76; in a mail a server may have folded them, or the gateway may
  // have written the envelope on one line.
  ASSERT_GT(built.envelope.size(), 200u);
  EXPECT_NE(body.find(built.envelope.substr(0, 76) + "\n" + built.envelope.substr(76, 76) + "\n"),
            std::string::npos);
  const size_t env_at = body.find("kelenc:v1:");
  std::string folded = body;
  folded.insert(env_at + 30, "\r\n ");
  std::string one_line =
      body.substr(0, env_at) + built.envelope + body.substr(body.find("\n-----END"));
  std::string spaced = body;
  spaced.insert(spaced.find("\n"), "  \t");
  spaced.insert(spaced.find("-----BEGIN"), "\n\n\n");
  struct Case {
    std::string name, mail;
    bool want;
  } cases[] = {
      {"exact", body, true},
      {"CR LF", crlf(body), true},
      {"trailing spaces and extra blank lines", spaced, true},
      {"no-break space at a line end",
       body.substr(0, body.find('\n')) + "\xC2\xA0" + body.substr(body.find('\n')), true},
      {"envelope folded by a server", folded, true},
      {"envelope on one line", one_line, true},
      {"envelope on one line, CR LF", crlf(one_line), true},
      {"signature added", body + "\n-- \nSent from my phone\n", false},
      {"forward header", "---------- Forwarded message ---------\n" + body, false},
      {"other id", ReplyMailBody(built.envelope, std::string(64, 'f')), false},
      {"empty block", ReplyMailBody("", id), false},
      {"no block", "corvane-reply:v1:" + id, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReplyMail(c.mail, id), c.want) << c.name;

  EXPECT_EQ(CanonicalMail("\r\n a \r\rb\t\n\n\n\nc  \n"), "a\n\nb\n\nc");

  EXPECT_TRUE(ReplyMatchesEnvelope(built.reply, built.envelope, f.sender_address));
  EXPECT_TRUE(ReplyMatchesEnvelope(built.reply, built.envelope, std::string(64, 'E')));
  for (const std::string& mail : {body, folded, crlf(folded)})
    EXPECT_TRUE(ReplyMatchesEnvelope(built.reply, *ExtractEncrypted(mail), f.sender_address));
  EXPECT_FALSE(ReplyMatchesEnvelope(built.reply, built.envelope, std::string(64, 'a')));
  SecureReply other = built.reply;
  other.ct[0] ^= 1;
  EXPECT_FALSE(ReplyMatchesEnvelope(other, built.envelope, f.sender_address));
  other = built.reply;
  other.wrap_sender[91] ^= 1;
  EXPECT_FALSE(ReplyMatchesEnvelope(other, built.envelope, f.sender_address));
}

TEST(ReplyMail, ExtractReplyID) {
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"x\n  corvane-reply:v1:" + a + " \r\nmore", a},
      {"corvane-reply:v1:" + std::string(64, 'A') + "\ncorvane-reply:v1:" + b, b},
      {"corvane-reply:v1:" + a.substr(1), std::nullopt},
      {"corvane-reply:v1:" + a + "0", std::nullopt},
      {"see corvane-reply:v1:" + a, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractReplyID(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corvane::protect
