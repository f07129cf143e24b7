#include "net/smtp_protocol.h"

#include <gtest/gtest.h>

namespace corvane::net {
namespace {

TEST(SmtpProtocol, Paths) {
  struct Case {
    const char* arg;
    const char* keyword;
    bool ok;
    const char* address;
    size_t params;
  } cases[] = {
      {"FROM:<a@b.test>", "FROM", true, "a@b.test", 0},
      {"from: <a@b.test> SIZE=100 BODY=8BITMIME", "FROM", true, "a@b.test", 2},
      {"FROM:<>", "FROM", true, "", 0},
      {"TO:<@relay.test:u@h.test>", "TO", true, "u@h.test", 0},
      {"TO:u@h.test", "TO", true, "u@h.test", 0},  // a bare address, as some clients send
      {"FROM<a@b>", "FROM", false, "", 0},
      {"TO:<a@b", "TO", false, "", 0},
      {"TO:<a@b>x", "TO", false, "", 0},
      {"TO:<a b@c>", "TO", false, "", 0},
      {"TO:<a\x01@c>", "TO", false, "", 0},
      {"TO:", "TO", false, "", 0},
      {"FROM:<a@b>", "TO", false, "", 0},
  };
  for (const auto& c : cases) {
    auto p = ParseSMTPPath(c.arg, c.keyword);
    EXPECT_EQ(p.ok(), c.ok) << c.arg;
    if (p.ok() && c.ok) {
      EXPECT_EQ(p->address, c.address) << c.arg;
      EXPECT_EQ(p->params.size(), c.params) << c.arg;
    }
  }
  auto p = ParseSMTPPath("FROM:<a@b> size=7 body=8bitmime", "FROM");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->params[0], (std::pair<std::string, std::string>{"SIZE", "7"}));
}

TEST(SmtpProtocol, AuthPlain) {
  auto ok = DecodeAuthPlain(EncodeAuthPlain("alice@example.test", "p\xc3\xa4ss word"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->user, "alice@example.test");
  EXPECT_EQ(ok->password, "p\xc3\xa4ss word");
  EXPECT_EQ(DecodeAuthPlain("AHVzZXIAcGFzcw==")->user, "user");  // "\0user\0pass"
  EXPECT_EQ(DecodeAuthPlain("YWRtaW4AdXNlcgBwYXNz")->identity, "admin");
  for (const char* bad : {"not base64!", "dXNlcnBhc3M=" /* no NUL */, "AHVzZXJwYXNz" /* one */,
                          "AABwYXNz" /* no user */, "AHUAcABx" "AA==" /* three NULs */})
    EXPECT_FALSE(DecodeAuthPlain(bad).ok()) << bad;
}

TEST(SmtpProtocol, HTTPFirstLines) {
  for (const char* l : {"GET / HTTP/1.1", "POST /x HTTP/1.0", "OPTIONS * HTTP/1.1", "PUT /",
                        "CONNECT host:25 HTTP/1.1", "EHLO x HTTP/1.1", "HEAD / HTTP/1.1"})
    EXPECT_TRUE(LooksLikeHTTP(l)) << l;
  for (const char* l : {"EHLO client.test", "HELO x", "MAIL FROM:<get@x>", "get / http/1.1", "QUIT"})
    EXPECT_FALSE(LooksLikeHTTP(l)) << l;
}

TEST(SmtpProtocol, Replies) {
  SMTPReplyParser p;
  EXPECT_EQ(p.Feed("250-upstream.example.test"), SMTPReplyParser::State::kMore);
  EXPECT_EQ(p.Feed("250-PIPELINING"), SMTPReplyParser::State::kMore);
  EXPECT_EQ(p.Feed("250 AUTH PLAIN LOGIN"), SMTPReplyParser::State::kDone);
  EXPECT_EQ(p.reply().code, 250);
  EXPECT_EQ(p.reply().lines.size(), 3u);
  EXPECT_EQ(p.reply().lines[2], "AUTH PLAIN LOGIN");

  SMTPReplyParser e;
  EXPECT_EQ(e.Feed("535 5.7.8 Error: authentication failed: bad"), SMTPReplyParser::State::kDone);
  EXPECT_EQ(e.reply().enhanced, "5.7.8");
  EXPECT_EQ(e.reply().text, "Error: authentication failed: bad");
  EXPECT_EQ(e.reply().String(), "535 5.7.8 Error: authentication failed: bad");

  SMTPReplyParser bare;
  EXPECT_EQ(bare.Feed("354"), SMTPReplyParser::State::kDone);
  EXPECT_EQ(bare.reply().code, 354);

  // The enhanced code must match the reply's class to count as one.
  SMTPReplyParser mismatch;
  EXPECT_EQ(mismatch.Feed("250 5.0.0 odd"), SMTPReplyParser::State::kDone);
  EXPECT_EQ(mismatch.reply().enhanced, "");

  for (const char* bad : {"25", "abc text", "250x", "650 nope", "199 low", ""}) {
    SMTPReplyParser q;
    EXPECT_EQ(q.Feed(bad), SMTPReplyParser::State::kError) << bad;
  }
  SMTPReplyParser changed;
  changed.Feed("250-a");
  EXPECT_EQ(changed.Feed("251 b"), SMTPReplyParser::State::kError);
  SMTPReplyParser endless;
  SMTPReplyParser::State st = SMTPReplyParser::State::kMore;
  for (size_t i = 0; i <= SMTPReplyParser::kMaxLines && st == SMTPReplyParser::State::kMore; ++i)
    st = endless.Feed("250-more");
  EXPECT_EQ(st, SMTPReplyParser::State::kError);
}

TEST(SmtpProtocol, DotStuffing) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {".hidden\r\n..two\r\n", "..hidden\r\n...two\r\n.\r\n"},
      {"no end", "no end\r\n.\r\n"},
      {"bare\nlf\n.\n", "bare\r\nlf\r\n..\r\n.\r\n"},
      {"bare\rcr.\r.x", "bare\r\ncr.\r\n..x\r\n.\r\n"},
      {"", ".\r\n"},
      {std::string("nul\0byte\r\n", 10), std::string("nul\0byte\r\n.\r\n", 13)},
  };
  for (const auto& c : cases) EXPECT_EQ(DotStuff(c.in), c.out) << c.in;

  // Byte for byte what stuffing one byte at a time gives, on texts of few letters where dots,
  // CRs and LFs meet in every order, appended after what the output already holds.
  auto reference = [](std::string_view m) {
    std::string out;
    bool line_start = true;
    for (size_t i = 0; i < m.size(); ++i) {
      const char c = m[i];
      if (line_start && c == '.') out.push_back('.');
      line_start = c == '\r' || c == '\n';
      if (c == '\r' && i + 1 < m.size() && m[i + 1] == '\n') ++i;
      if (line_start) out.append("\r\n");
      else out.push_back(c);
    }
    return out;
  };
  uint32_t seed = 11;
  for (int round = 0; round < 2000; ++round) {
    std::string in(static_cast<size_t>(round % 40), 'x');
    for (char& c : in) c = "x.\r\n"[(seed = seed * 1103515245 + 12345) >> 16 & 3];
    std::string out = "kept";
    AppendDotStuffed(in, out);
    ASSERT_EQ(out, "kept" + reference(in)) << in;
  }
}

// What the proxy checks and protects is what DATA sends: the same line ends, nothing else.
TEST(SmtpProtocol, CRLFLineEndsAsDataSendsThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"no end", "no end"},
      {"bare\nlf\n", "bare\r\nlf\r\n"},
      {"To: b\rSubject: [secure] x\r\n", "To: b\r\nSubject: [secure] x\r\n"},
      {"\r\r\n\n\r", "\r\n\r\n\r\n\r\n"},
      {"ends in cr\r", "ends in cr\r\n"},
      {std::string("nul\0\n", 5), std::string("nul\0\r\n", 6)},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithCRLFLineEnds(c.in), c.out) << c.in;
    EXPECT_EQ(HasBareLineEnd(c.in), c.in != c.out) << c.in;
    EXPECT_EQ(DotStuff(WithCRLFLineEnds(c.in)), DotStuff(c.in)) << c.in;
  }
}

TEST(SmtpProtocol, FormatReplyNeverSplitsALine) {
  EXPECT_EQ(FormatReply(250, "", {"a", "b"}), "250-a\r\n250 b\r\n");
  EXPECT_EQ(FormatReply(554, "5.0.0", {"x\r\n250 ok"}), "554 5.0.0 x  250 ok\r\n");
  EXPECT_EQ(FormatReply(250, "", {"h Hello c\r*\x01\x7f\tx\xe2\x80\x94"}),
            "250 h Hello c *  \tx\xe2\x80\x94\r\n");
}

}  // namespace
}  // namespace corvane::net
