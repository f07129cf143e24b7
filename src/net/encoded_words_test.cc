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
      {"other charset left encoded", "=?koi8-r?B?8NLJ18XU?= =?utf-8?q?x?=",
       "=?koi8-r?B?8NLJ18XU?= x"},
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

}  // namespace
}  // namespace corvane::net
