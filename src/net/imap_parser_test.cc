#include "net/imap_parser.h"

#include <gtest/gtest.h>

namespace corvane::net {
namespace {

// Feeds `wire` in pieces of `step` bytes and returns every whole response.
Result<std::vector<IMAPRawResponse>> Assemble(std::string_view wire, size_t step,
                                              IMAPLimits limits = {}) {
  IMAPResponseAssembler a(limits);
  std::vector<IMAPRawResponse> out;
  while (!wire.empty()) {
    std::string_view piece = wire.substr(0, step);
    while (!piece.empty()) {
      auto used = a.Feed(piece);
      if (!used) return used.error();
      piece.remove_prefix(*used);
      wire.remove_prefix(*used);
      if (a.Ready()) out.push_back(a.Take());
    }
  }
  return out;
}

IMAPResponse Parse(std::string_view wire) {
  auto raw = Assemble(wire, wire.size());
  EXPECT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 1u);
  auto r = ParseIMAPResponse(std::move(raw->at(0)));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(*r) : IMAPResponse{};
}

TEST(IMAPAssembler, SameResponsesHoweverTheBytesArrive) {
  const std::string wire =
      "* 1 FETCH (UID 7 BODY[] {12}\r\nhello\r\nworld ENVELOPE NIL)\r\n"
      "* 2 EXISTS\n"  // a bare LF ends a line too
      "* 3 FETCH (BODY[] {0}\r\n)\r\n"
      "C1 OK done\r\n";
  auto whole = Assemble(wire, wire.size());
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->size(), 4u);
  EXPECT_EQ(whole->at(0).text, "* 1 FETCH (UID 7 BODY[] {12} ENVELOPE NIL)");
  ASSERT_EQ(whole->at(0).literals.size(), 1u);
  EXPECT_EQ(whole->at(0).literals[0], "hello\r\nworld");
  EXPECT_EQ(whole->at(1).text, "* 2 EXISTS");
  EXPECT_EQ(whole->at(2).literals, std::vector<std::string>{""});
  for (size_t step : {1, 2, 3, 7, 64}) {
    auto split = Assemble(wire, step);
    ASSERT_TRUE(split.ok());
    ASSERT_EQ(split->size(), whole->size()) << step;
    for (size_t i = 0; i < split->size(); ++i) {
      EXPECT_EQ(split->at(i).text, whole->at(i).text);
      EXPECT_EQ(split->at(i).literals, whole->at(i).literals);
    }
  }
}

TEST(IMAPAssembler, RefusesWhatWouldPassTheLimitsBeforeHoldingIt) {
  IMAPLimits limits{.max_literals = 1000, .max_text = 100, .max_literal_count = 2};
  struct Case {
    std::string wire;
    size_t most_held;  // the assembler never held more than this
  };
  const Case cases[] = {
      {"* 1 FETCH (BODY[] {4294967295}\r\n", 40},
      {"* 1 FETCH (BODY[] {99999999999999999999}\r\n", 50},
      {"* 1 FETCH (BODY[] {600}\r\n" + std::string(600, 'x') + " BODY[] {401}\r\n", 700},
      {"* 1 FETCH (A {1}\r\na B {1}\r\nb C {1}\r\n", 60},
      {"* SEARCH " + std::string(200, '1'), 100},
  };
  for (const auto& c : cases) {
    IMAPResponseAssembler a(limits);
    std::string_view in = c.wire;
    Status failed = Ok();
    while (!in.empty() && failed.ok()) {
      auto used = a.Feed(in.substr(0, 16));
      if (!used) {
        failed = used.error();
        break;
      }
      EXPECT_LE(a.Held(), c.most_held) << c.wire.substr(0, 40);
      in.remove_prefix(*used);
    }
    ASSERT_FALSE(failed.ok()) << c.wire.substr(0, 40);
    EXPECT_EQ(failed.error().text(), kIMAPTooLong);
  }
}

TEST(IMAPParse, StatusAndDataResponses) {
  auto tagged = Parse("C7 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  EXPECT_EQ(tagged.kind, IMAPResponse::Kind::kTagged);
  EXPECT_EQ(tagged.tag, "C7");
  EXPECT_EQ(tagged.status, "NO");
  EXPECT_EQ(tagged.code, "AUTHENTICATIONFAILED");
  EXPECT_EQ(tagged.text, "Authentication failed.");

  // The human text is not tokenised: unbalanced brackets and quotes are fine there.
  auto bye = Parse("* BYE shutting down (\"now\r\n");
  EXPECT_EQ(bye.status, "BYE");
  EXPECT_EQ(bye.text, "shutting down (\"now");

  auto exists = Parse("* 23 exists\r\n");
  EXPECT_EQ(exists.number, 23u);
  EXPECT_EQ(exists.name, "EXISTS");

  auto cont = Parse("+ idling\r\n");
  EXPECT_EQ(cont.kind, IMAPResponse::Kind::kContinuation);
  EXPECT_EQ(cont.text, "idling");

  auto flags = Parse("* FLAGS (\\Answered \\Seen $Forwarded CVNChecked)\r\n");
  ASSERT_EQ(flags.items.size(), 1u);
  ASSERT_EQ(flags.items[0].list.size(), 4u);
  EXPECT_EQ(flags.items[0].list[0].text, "\\Answered");
  EXPECT_TRUE(flags.items[0].list[3].IsAtom("CVNCHECKED"));
}

TEST(IMAPParse, MalformedResponsesAreErrors) {
  const char* cases[] = {
      "* 1 FETCH (UID 5\r\n",              // list not closed
      "* 1 FETCH (ENVELOPE (\"abc))\r\n",  // quoted string not closed
      "C1 MAYBE fine\r\n",                 // tagged without a status
      "* 1 FETCH (BODY[HEADER x)\r\n",     // bracket not closed
      "* 1 FETCH (\x01)\r\n",              // control character
      "\r\n",
      "* 12345678901 EXISTS\r\n",
  };
  for (const char* c : cases) {
    auto raw = Assemble(c, 100);
    ASSERT_TRUE(raw.ok()) << c;
    ASSERT_EQ(raw->size(), 1u) << c;
    EXPECT_FALSE(ParseIMAPResponse(std::move(raw->at(0))).ok()) << c;
  }
  // Deep nesting ends with an error, not a blown stack.
  std::string deep = "* X " + std::string(100000, '(') + "\r\n";
  auto raw = Assemble(deep, deep.size(), {.max_text = 1 << 20});
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(ParseIMAPResponse(std::move(raw->at(0))).ok());
}

TEST(IMAPSequenceSet, ExpandsInOrderWithinTheLimit) {
  struct Case {
    const char* set;
    std::vector<uint32_t> want;
  };
  const Case good[] = {
      {"1:5,9", {1, 2, 3, 4, 5, 9}},
      {"7", {7}},
      {"5:3,10", {5, 4, 3, 10}},
      {"4294967295", {4294967295u}},
      {"4294967294:4294967295", {4294967294u, 4294967295u}},
  };
  for (const auto& c : good) {
    std::vector<uint32_t> got;
    ASSERT_TRUE(AppendSequenceSet(c.set, 100, &got).ok()) << c.set;
    EXPECT_EQ(got, c.want) << c.set;
  }
  for (const char* bad : {"", "*", "1:*", "0", "1:", ",1", "1,,2", "a", "4294967296", "1:2:3"}) {
    std::vector<uint32_t> got;
    EXPECT_FALSE(AppendSequenceSet(bad, 100, &got).ok()) << bad;
  }
  std::vector<uint32_t> got;
  auto st = AppendSequenceSet("1:10000000", 1000000, &got);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), kIMAPTooLong);
  EXPECT_TRUE(got.empty());  // refused before expanding
}

TEST(IMAPSearch, PlainAndExtendedResults) {
  struct Case {
    const char* wire;
    std::optional<std::vector<uint32_t>> want;
  };
  const Case cases[] = {
      {"* SEARCH 3 9 4\r\n", std::vector<uint32_t>{3, 9, 4}},
      {"* SEARCH\r\n", std::vector<uint32_t>{}},
      {"* SEARCH 2 5 (MODSEQ 917162500)\r\n", std::vector<uint32_t>{2, 5}},
      {"* ESEARCH (TAG \"C4\") UID ALL 1:3,7\r\n", std::vector<uint32_t>{1, 2, 3, 7}},
      {"* ESEARCH (TAG \"C4\") UID ALL 8\r\n", std::vector<uint32_t>{8}},
      {"* ESEARCH (TAG \"C4\") UID\r\n", std::vector<uint32_t>{}},
      {"* ESEARCH (TAG \"C4\") UID COUNT 2 ALL 4,6\r\n", std::vector<uint32_t>{4, 6}},
      {"* 3 EXISTS\r\n", std::nullopt},
      {"* FLAGS (\\Seen)\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SearchResult(Parse(c.wire), 100);
    ASSERT_TRUE(got.ok()) << c.wire;
    EXPECT_EQ(*got, c.want) << c.wire;
  }
  for (const char* bad : {"* SEARCH 1 x\r\n", "* SEARCH 0\r\n", "* ESEARCH UID ALL 3:*\r\n"}) {
    EXPECT_FALSE(SearchResult(Parse(bad), 100).ok()) << bad;
  }
  auto too_many = SearchResult(Parse("* SEARCH 1 2 3 4\r\n"), 3);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().text(), kIMAPTooLong);
}

TEST(IMAPFetch, EnvelopeFromAndBody) {
  const std::string body = "From: a@b\r\n\r\nhi (\"there\"\r\n";
  const std::string wire =
      "* 4 FETCH (UID 41 FLAGS (\\Recent) ENVELOPE (\"Mon, 7 Feb 1994 21:52:25 -0800\" "
      "{9}\r\nSubject \" ((\"Alice \\\"A\\\"\" NIL \"Alice\" \"Example.TEST\") "
      "(NIL NIL \"bob\" \"example.test\")) NIL NIL NIL NIL NIL NIL \"<id@x>\") BODY[] {" +
      std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
  auto r = Parse(wire);
  auto f = ReadFetch(r);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_TRUE(f->has_uid);
  EXPECT_EQ(f->uid, 41u);
  ASSERT_TRUE(f->envelope);
  EXPECT_EQ(f->envelope->subject, "Subject \"");
  ASSERT_EQ(f->envelope->from.size(), 2u);
  EXPECT_EQ(f->envelope->from[0].name, "Alice \"A\"");
  EXPECT_EQ(f->envelope->from[0].mailbox, "Alice");
  EXPECT_EQ(f->envelope->from[0].host, "Example.TEST");
  EXPECT_EQ(f->envelope->from[1].mailbox, "bob");
  EXPECT_EQ(f->body, body);

  auto none = Parse(
      "* 5 FETCH (UID 9 ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
      "BODY[] NIL)\r\n");
  auto g = ReadFetch(none);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->envelope->from.empty());
  EXPECT_EQ(g->envelope->subject, "");
  EXPECT_FALSE(g->body);
}

TEST(IMAPFetch, MalformedItemsAreErrors) {
  const char* cases[] = {
      "* 1 FETCH (UID 3 ENVELOPE (NIL \"s\"))\r\n",                          // too short
      "* 1 FETCH (UID 3 ENVELOPE \"x\")\r\n",                                // not a list
      "* 1 FETCH (UID 3 ENVELOPE (NIL NIL ((NIL NIL \"a\")) NIL NIL NIL NIL NIL NIL NIL))\r\n",
      "* 1 FETCH (UID 3 ENVELOPE (NIL NIL \"a@b\" NIL NIL NIL NIL NIL NIL NIL))\r\n",
      "* 1 FETCH (UID 3 ENVELOPE (NIL (1 2) NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
      "* 1 FETCH (UID x)\r\n",
      "* 1 FETCH (UID 0)\r\n",
      "* 1 FETCH (UID)\r\n",
      "* 1 FETCH (BODY[] (a))\r\n",
      "* 1 FETCH UID 3\r\n",
  };
  for (const char* c : cases) {
    auto r = Parse(c);
    EXPECT_FALSE(ReadFetch(r).ok()) << c;
  }
}

TEST(IMAPArguments, QuotedStringsAndModifiedUTF7) {
  EXPECT_EQ(IMAPQuoted("p\"a\\ss w"), "\"p\\\"a\\\\ss w\"");
  EXPECT_EQ(IMAPQuoted(""), "\"\"");
  EXPECT_FALSE(IMAPQuoted("p\xc3\xa4ss"));
  EXPECT_FALSE(IMAPQuoted("a\r\nb"));
  // RFC 3501 section 5.1.3's example, and the escaped "&".
  EXPECT_EQ(ModifiedUTF7("~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"),
            "~peter/mail/&U,BTFw-/&ZeVnLIqe-");
  EXPECT_EQ(ModifiedUTF7("A&B"), "A&-B");
  EXPECT_EQ(ModifiedUTF7("INBOX"), "INBOX");
  EXPECT_EQ(ModifiedUTF7("\xf0\x9f\x98\x80"), "&2D3eAA-");  // U+1F600 as a surrogate pair
}

}  // namespace
}  // namespace corvane::net
