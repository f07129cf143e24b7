#include "net/encoded_words.h"

#include <gtest/gtest.h>

namespace corvane::net {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(DecodeEnvelopeSubjectTest, Table) {
  const Case cases[] = {
      {"plain text stays", "Lunch on Friday", "Lunch on Friday"},
      {"trimmed, inner blanks kept", " \tTwo  spaces\t ", "Two  spaces"},
      {"folded value unfolded", "Quarterly\r\n report", "Quarterly report"},
      // RFC 2047 section 8 examples.
      {"Q in ISO-8859-1", "=?ISO-8859-1?Q?Andr=E9?= Pirard", "Andr\xC3\xA9 Pirard"},
      {"B in ISO-8859-1", "=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=",
       "If you can read this yo"},
      {"space between words dropped", "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
      {"folding between words dropped", "=?ISO-8859-1?Q?a?=\r\n   =?ISO-8859-1?Q?b?=", "ab"},
      {"underscore is a space", "=?ISO-8859-1?Q?a_b?=", "a b"},
      {"text between words kept", "=?ISO-8859-1?Q?a?= x =?ISO-8859-1?Q?b?=", "a x b"},
      {"UTF-8 Q, lower-case hex and letter", "=?utf-8?q?caf=c3=a9?=", "caf\xC3\xA9"},
      {"UTF-8 B without padding", "=?UTF-8?B?0J/RgNC40LLQtdGC?=",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"UTF-8 B without padding, short", "=?UTF-8?B?w6k?=", "\xC3\xA9"},
      {"language suffix", "=?US-ASCII*EN?Q?Keith_Moore?=", "Keith Moore"},
      {"word inside text", "Re:=?utf-8?q?caf=C3=A9?=!", "Re:caf\xC3\xA9!"},
      {"KOI8-R", "=?koi8-r?B?8NLJ18XU?= =?utf-8?q?x?=",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82x"},
      {"ISO-8859-2 Q", "=?ISO-8859-2?Q?P=F8=EDli=B9_=BElu=BBou=E8k=FD_k=F9=F2?=",
       "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88"},
      {"windows-1251 B", "Re: =?windows-1251?B?0fe48iDt4CDu7+vg8vM=?=",
       "Re: \xD0\xA1\xD1\x87\xD1\x91\xD1\x82 \xD0\xBD\xD0\xB0 "
       "\xD0\xBE\xD0\xBF\xD0\xBB\xD0\xB0\xD1\x82\xD1\x83"},
      {"ISO-2022-JP", "=?ISO-2022-JP?B?GyRCQEE1YT1xJE4kKkNOJGkkOxsoQg==?=",
       "\xE8\xAB\x8B\xE6\xB1\x82\xE6\x9B\xB8\xE3\x81\xAE\xE3\x81\x8A\xE7\x9F\xA5"
       "\xE3\x82\x89\xE3\x81\x9B"},
      {"GB18030", "=?GB18030?B?t6LGsdLRv6q+3w==?=",
       "\xE5\x8F\x91\xE7\xA5\xA8\xE5\xB7\xB2\xE5\xBC\x80\xE5\x85\xB7"},
      {"GB2312 read as GB18030", "=?gb2312?B?t6LGsdLRv6q+3w==?=",
       "\xE5\x8F\x91\xE7\xA5\xA8\xE5\xB7\xB2\xE5\xBC\x80\xE5\x85\xB7"},
      {"Shift_JIS", "=?Shift_JIS?B?gqiOeJWlgqKCzIKoiuiCog==?=",
       "\xE3\x81\x8A\xE6\x94\xAF\xE6\x89\x95\xE3\x81\x84\xE3\x81\xAE\xE3\x81\x8A"
       "\xE9\xA1\x98\xE3\x81\x84"},
      {"Shift_JIS character split between words", "=?shift_jis?B?gqiO?= =?shift_jis?B?eJWlgqI=?=",
       "\xE3\x81\x8A\xE6\x94\xAF\xE6\x89\x95\xE3\x81\x84"},
      {"windows-1252 as itself", "=?windows-1252?Q?=80_5?=", "\xE2\x82\xAC 5"},
      {"unknown charset left encoded", "=?x-no-such-cs?Q?abc?= =?utf-8?q?x?=",
       "=?x-no-such-cs?Q?abc?= x"},
      {"bad Q escape left encoded", "=?utf-8?q?50=%?= off", "=?utf-8?q?50=%?= off"},
      {"bad base64 left encoded", "=?utf-8?b?@@@@?=", "=?utf-8?b?@@@@?="},
      {"not a word: space inside", "=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
      {"not a word: unknown letter", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"unclosed word", "=?utf-8?q?abc", "=?utf-8?q?abc"},
      {"ASCII word with 8-bit byte", "=?us-ascii?q?a=E9?=", "a\xEF\xBF\xBD"},
      {"invalid UTF-8 repaired", "=?utf-8?q?a=FF?=", "a\xEF\xBF\xBD"},
      {"raw 8-bit outside words repaired", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeEnvelopeSubject(c.in), c.want) << c.name;
}

// The watcher gets the subject from the server's envelope, the sending side from the header as
// written: however a server folds and spaces it, both give the same text.
TEST(DecodeEnvelopeSubjectTest, ServerSpellingsAgree) {
  const std::string header = "=?utf-8?q?caf=C3=A9?=\r\n\t=?iso-8859-1?q?_cr=E8me?= du jour";
  const std::string envelope = "=?utf-8?q?caf=C3=A9?= =?iso-8859-1?q?_cr=E8me?= du jour";
  EXPECT_EQ(DecodeEnvelopeSubject(header), DecodeEnvelopeSubject(envelope));
  EXPECT_EQ(DecodeEnvelopeSubject(envelope), "caf\xC3\xA9 cr\xC3\xA8me du jour");
}

// Mail signed by agents that read only UTF-8, Latin-1 and US-ASCII words is checked by that rule.
TEST(DecodeEnvelopeSubjectTest, LatinOnlyRuleOfOlderAgents) {
  const Case cases[] = {
      {"Latin-1 decoded", "=?ISO-8859-1?Q?Andr=E9?= Pirard", "Andr\xC3\xA9 Pirard"},
      {"UTF-8 decoded", "=?utf-8?q?caf=c3=a9?=", "caf\xC3\xA9"},
      {"other charsets stay", "=?koi8-r?B?8NLJ18XU?= =?utf-8?q?x?=", "=?koi8-r?B?8NLJ18XU?= x"},
      {"windows-1252 stays", "=?windows-1252?Q?=80_5?=", "=?windows-1252?Q?=80_5?="},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeEnvelopeSubjectLatinOnly(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace corvane::net
