// The IMAP server front: gathering commands under hostile splits and sizes, reading FETCH items,
// the sections of a message, and the listener over real loopback sockets.
#include "net/imap_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/imap_server_message.h"
#include "support/raw_socket.h"

namespace corvane::net {
namespace {

using Event = IMAPCommandAssembler::Event;

// What one FeedAll run saw: the finished commands and, apart from them, the other events in order.
struct Gathered {
  std::vector<IMAPRawCommand> commands;
  std::vector<Event> events;  // every event but kCommand and kNone
};

// Offers at most `step` bytes at a time and drops only what Feed says it used, so the rest is
// offered again. A fatal event ends the run, as it would end a connection.
Gathered FeedAll(std::string_view in, size_t step, IMAPCommandLimits limits = {}) {
  IMAPCommandAssembler a(limits);
  Gathered g;
  while (!in.empty()) {
    auto fed = a.Feed(in.substr(0, step));
    in.remove_prefix(fed.used);
    if (fed.event == Event::kCommand) g.commands.push_back(a.Take());
    else if (fed.event != Event::kNone) g.events.push_back(fed.event);
    if (fed.event == Event::kFatal) break;
  }
  return g;
}

TEST(IMAPCommandAssembler, LiteralsLimitsAndSplits) {
  const IMAPCommandLimits small{.max_text = 40, .max_literals = 10, .max_literal_count = 2};
  // Step 1 parts every CR from its LF and splits the literal counts; even step 1000 splits the
  // over-long line's input, which is 1017 bytes.
  for (size_t step : {1, 3, 1000}) {
    SCOPED_TRACE(step);
    // A synchronising literal asks for the go-ahead; a non-synchronising one does not.
    auto g = FeedAll("a APPEND x {5}\r\nhello\r\nb APPEND y {3+}\r\nabc\r\n", step, small);
    ASSERT_EQ(g.commands.size(), 2u);
    EXPECT_EQ(g.events, std::vector<Event>{Event::kGoAhead});
    EXPECT_EQ(g.commands[0].text, "a APPEND x {5}");
    EXPECT_EQ(g.commands[0].literals, std::vector<std::string>{"hello"});
    // The text keeps the literal's marker, and literal_at is the offset just past its closing
    // brace: "a APPEND x {5}" is 14 characters long.
    EXPECT_EQ(g.commands[0].literal_at, std::vector<size_t>{14});
    // Too big and synchronising: refused, and the connection goes on with the next command.
    g = FeedAll("a APPEND x {4294967296}\r\nb NOOP\r\n", step, small);
    // 4294967296 is 2^32, which a 32-bit count would wrap to 0 and so let under the limit of 10.
    EXPECT_EQ(g.events, std::vector<Event>{Event::kRefused});
    ASSERT_EQ(g.commands.size(), 1u);
    EXPECT_EQ(g.commands[0].text, "b NOOP");
    // Too big and not synchronising: the bytes would follow at once; the connection must end.
    g = FeedAll("a APPEND x {11+}\r\nhello world\r\nb NOOP\r\n", step, small);
    // Eleven bytes are one over the limit. FeedAll stops at the fatal event, so "b NOOP" is never
    // gathered.
    EXPECT_EQ(g.events, std::vector<Event>{Event::kFatal});
    EXPECT_TRUE(g.commands.empty());
    // A line over the limit is skipped to its end, and refused with its tag.
    g = FeedAll("c NOOP " + std::string(1000, 'x') + "\r\nd NOOP\r\n", step, small);
    EXPECT_EQ(g.events, std::vector<Event>{Event::kRefused});
    ASSERT_EQ(g.commands.size(), 1u);
    EXPECT_EQ(g.commands[0].text, "d NOOP");
  }
  // Fed directly, because FeedAll keeps its assembler to itself and the refused tag and the held
  // bytes can only be asked of the object.
  IMAPCommandAssembler a(IMAPCommandLimits{.max_text = 40, .max_literals = 10, .max_literal_count = 2});
  std::string line = "c NOOP " + std::string(100, 'x');
  auto fed = a.Feed(line + "\r\n");
  EXPECT_EQ(fed.event, Event::kRefused);
  EXPECT_EQ(a.RefusedTag(), "c");
  // Nothing of the refused line stays in memory once its end has been seen.
  EXPECT_EQ(a.Held(), 0u);
}

TEST(IMAPCommand, FetchItems) {
  auto c = ParseIMAPCommand("a7 uid fetch 1:* (UID BODY.PEEK[HEADER.FIELDS (From \"Subject\")]<0.100> RFC822.SIZE) (CHANGEDSINCE 5)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tag, "a7");
  // The UID prefix becomes a flag, and the name is the command behind it, in upper case.
  EXPECT_TRUE(c->uid);
  EXPECT_EQ(c->name, "FETCH");
  auto f = ParseIMAPFetch(c->args);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->set, "1:*");
  ASSERT_EQ(f->items.size(), 3u);
  EXPECT_EQ(f->items[1].name, "BODY.PEEK");
  EXPECT_EQ(f->items[1].section.spec, "HEADER.FIELDS");
  // Field names come out in upper case and without quotes, whichever way the client wrote them.
  EXPECT_EQ(f->items[1].section.fields, (std::vector<std::string>{"FROM", "SUBJECT"}));
  EXPECT_EQ(f->items[1].origin, 0u);
  EXPECT_EQ(f->items[1].count, 100u);
  EXPECT_EQ(f->modifiers, "(CHANGEDSINCE 5)");

  f = ParseIMAPFetch("2 BODY[2.1.MIME]");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->items[0].section.part, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(f->items[0].section.spec, "MIME");
  f = ParseIMAPFetch("1:3 full");
  ASSERT_TRUE(f);
  // The macro FULL, in any case, stands for FLAGS, INTERNALDATE, RFC822.SIZE, ENVELOPE and BODY.
  EXPECT_EQ(f->items.size(), 5u);

  // In order: an empty field list, MIME without a part number, part 0 (parts count from 1), an
  // unknown section name, a partial that is no number, an unclosed bracket, an unclosed list and a
  // malformed set.
  for (const char* bad : {"1 (BODY[HEADER.FIELDS ()])", "1 (BODY[MIME])", "1 (BODY[0])",
                          "1 (BODY[1.FOO])", "1 (BODY[]<x>)", "1 (BODY[", "1 (UID", "x(1 UID"}) {
    EXPECT_FALSE(ParseIMAPFetch(bad)) << bad;
  }
  EXPECT_FALSE(ParseIMAPCommand("* NOOP"));
  EXPECT_FALSE(ParseIMAPCommand("a"));
  // The last argument is the number "*" stands for: 10:* with 15 is 10 to 15, which holds 12. A
  // reversed range such as 5:2 means 2 to 5.
  EXPECT_TRUE(IMAPSetContains("1:3,7,10:*", 12, 15));
  EXPECT_TRUE(IMAPSetContains("5:2", 3, 9));
  EXPECT_FALSE(IMAPSetContains("1:3,7", 5, 9));
}

TEST(IMAPMessageView, SectionsOfAMultipart) {
  // Written with bare LF for reading; the conversion adds the CRs that the sizes and offsets
  // expected below count.
  IMAPMessageView m(IMAPCanonicalLineEnds(
      "From: A <a@example.test>\nSubject: s\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
      "pre\n--b\nContent-Type: text/plain; charset=utf-8\n\nhello\n--b\n"
      "Content-Type: message/rfc822\n\nSubject: in\nFrom: c@d\n\ninner\n--b--\nepilogue\n"));
  // Dereferences the parse result unchecked, so pass it only well-formed sections.
  auto sec = [&](std::string_view s) { return m.Section(*ParseIMAPSection(s)); };
  // The CR LF before a boundary line belongs to the boundary, so the body ends without one.
  EXPECT_EQ(sec("1"), "hello");
  EXPECT_EQ(sec("1.MIME"), "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(sec("2"), "Subject: in\r\nFrom: c@d\r\n\r\ninner");
  EXPECT_EQ(sec("2.HEADER"), "Subject: in\r\nFrom: c@d\r\n\r\n");
  // The embedded message is not a multipart, so its own body counts as its part 1.
  EXPECT_EQ(sec("2.1"), "inner");
  EXPECT_EQ(sec("3"), "");
  EXPECT_EQ(sec("HEADER.FIELDS (SUBJECT)"), "Subject: s\r\n\r\n");
  // The embedded message is 13 + 11 + 2 header bytes and 5 of body, 31 in all, with 3 line ends.
  // "hello" has no line end, hence 0 lines. The inner text has no Content-Type and gets the
  // defaults, and its envelope repeats From as sender and reply-to.
  EXPECT_EQ(m.Structure(false),
            "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 5 0)"
            "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 31 (NIL \"in\" ((NIL NIL \"c\" \"d\")) "
            "((NIL NIL \"c\" \"d\")) ((NIL NIL \"c\" \"d\")) NIL NIL NIL NIL NIL) "
            "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 5 0) 3) \"mixed\")");
  auto partial = ParseIMAPFetchItem("BODY[]<5.4>");
  ASSERT_TRUE(partial);
  // Offset 5 is the space after "From:", and four bytes from there are " A <". The answer names
  // the origin but not the count asked for.
  EXPECT_EQ(*m.Answer(*partial), "BODY[]<5> {4}\r\n A <");
}

// Answers each command with its text and the total of its literal bytes, so a test can see over
// the socket what the server gathered.
class Echo : public IMAPServerBackend {
 public:
  class Session : public IMAPServerSession {
   public:
    void Serve(IMAPServerConn& c) override {
      if (!c.Write("* OK ready\r\n")) return;
      for (;;) {
        IMAPRawCommand cmd;
        auto r = c.ReadCommand(cmd, std::chrono::seconds(10));
        // A timeout, a close or a failure ends the session alike.
        if (r != IMAPServerConn::Read::kCommand) return;
        size_t bytes = 0;
        for (const auto& l : cmd.literals) bytes += l.size();
        if (!c.Write("* " + cmd.text + " " + std::to_string(bytes) + "\r\nOK\r\n")) return;
      }
    }
  };
  std::unique_ptr<IMAPServerSession> NewSession(const std::string&) override {
    return std::make_unique<Session>();
  }
};

TEST(IMAPServer, HostileClientsOverLoopback) {
  IMAPServerOptions o;
  o.limits.max_literals = 1 << 20;
  o.max_connections = 3;
  IMAPServer srv(std::make_shared<Echo>(), o);
  auto addr = srv.Listen("127.0.0.1", 0);
  ASSERT_TRUE(addr);
  // Port 0 lets the system choose, so the real port is read from the end of the returned address.
  const int port = std::stoi(addr->substr(addr->rfind(':') + 1));
  // Serve blocks until the server is closed, so it needs a thread of its own, joined after Close.
  std::thread serving([&] { (void)srv.Serve(); });

  test::RawConn c(port);
  EXPECT_NE(c.ReadUntil("\r\n").find("* OK"), std::string::npos);
  c.Send("a APPEND x {4294967296}\r\n");
  // The refusal carries the command's tag, and the same connection then takes command b.
  EXPECT_NE(c.ReadUntil("\r\n").find("a NO [TOOBIG]"), std::string::npos);
  c.Send("b APPEND x {5}\r\n");
  EXPECT_NE(c.ReadUntil("\r\n").find("+ "), std::string::npos);
  c.Send("hello\r\n");
  EXPECT_NE(c.ReadUntil("OK\r\n").find("* b APPEND x {5} 5"), std::string::npos);
  // Both commands go out in one send: the end of the long line must be found for "e NOOP" to be
  // answered.
  c.Send("d NOOP " + std::string(1 << 20, 'x') + "\r\ne NOOP\r\n");
  std::string got = c.ReadUntil("e NOOP 0\r\nOK\r\n");
  EXPECT_NE(got.find("d BAD command line too long"), std::string::npos) << got.substr(0, 200);

  // Beyond the connection limit a client is told so and closed; the others stay served.
  std::vector<test::RawConn> more;
  for (int i = 0; i < 4; ++i) more.emplace_back(port);
  int refused = 0;
  for (auto& m : more)
    if (m.ReadUntil("\r\n").find("* BYE") != std::string::npos) ++refused;
  // `c` still holds one of the three places, so at most two of the four newcomers fit and at least
  // two are refused.
  EXPECT_GE(refused, 2);
  srv.Close();
  serving.join();
  // The client sockets are still open here, so the count reaches zero by the server's own closing.
  EXPECT_EQ(srv.Connections(), 0u);
}

}  // namespace
}  // namespace corvane::net
