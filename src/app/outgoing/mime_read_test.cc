/*
 * Pins down how messages are read, from the whole to its pieces: the readable text of a message,
 * the split into header block and body, the multipart walk, structured header values, transfer
 * encodings, charsets and encoded words. Most tests run a table of named rows through one function
 * and compare exact bytes, so non-ASCII results are spelled as UTF-8 escapes. Several functions
 * treat the same bad input differently, some keeping it, some giving empty text and some repairing
 * it, and the tables record which does what. The functions under test share no fixture, so the
 * tests can run in any order.
 */
#include "app/outgoing/mime_read.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane::app {
namespace {

using namespace std::string_literals;

// `levels` multipart containers nested in one another around one plain part.
std::string Nested(int levels) {
  // The innermost part has its own header block; each turn of the loop wraps the text so far as
  // the single part of a new container.
  std::string inner = "Content-Type: text/plain\r\n\r\ndeep text";
  // Counting down makes b1 the outermost boundary: Nested(2) wraps in b2 first, then in b1. The
  // names must differ, or the outer walk would stop at an inner delimiter.
  for (int i = levels; i >= 1; --i) {
    const std::string b = "b" + std::to_string(i);
    inner = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + inner +
            "\r\n--" + b + "--\r\n";
  }
  // These two fields join the outermost Content-Type in one header block, so no empty line may
  // come between them.
  return "From: a@example.org\r\nMIME-Version: 1.0\r\n" + inner;
}

// One row of the table below: `want` is the exact text expected, and empty when the message yields
// no readable text.
struct TextCase {
  const char* name;
  std::string message;
  std::string want;
};

TEST(ReadableText, Shapes) {
  // Rows with a NUL use the `s` suffix, since a std::string made from a plain literal would stop
  // at that byte. The multipart rows rely on reading one part at a time: a plain part that has
  // ended is returned even if a later one is cut off, while an unfinished or malformed part before
  // it gives empty text. The first plain part also decides when it decodes to nothing; the search
  // does not move on to `second`. The last two rows fix the nesting limit: five containers are
  // read, six are not.
  const std::vector<TextCase> cases = {
      {"bare text", "Hello there\nsecond line\n", "Hello there\nsecond line\n"},
      {"bare text that is not UTF-8", "caf\xe9 au lait\n", ""},
      {"a first line that only looks like a header", "Note: meet at 5\nsee you\n",
       "Note: meet at 5\nsee you\n"},
      {"plain message", "Subject: hi\r\nFrom: a@example.org\r\n\r\nBody line\r\n", "Body line\r\n"},
      {"folded header before the body",
       "Subject: a long\r\n subject\r\nContent-Type: text/plain;\r\n\tcharset=latin1\r\n\r\n"
       "\xe9t\xe9",
       "\xc3\xa9t\xc3\xa9"},
      {"header fields only", "Subject: hi\r\nFrom: a@example.org\r\n", ""},
      {"no header fields, empty line first", "\r\nJust text", "Just text"},
      {"html only", "Content-Type: text/html\r\n\r\n<p>hi</p>", ""},
      {"non-text", "Content-Type: application/pdf\r\n\r\n%PDF", ""},
      {"media type that does not parse, quoted-printable kept",
       "Content-Type: text\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db", "a=b"},
      {"media type with a NUL does not parse", "Content-Type: text/html\0x\r\n\r\nplain"s, "plain"},
      {"upper-case media type and charset name",
       "Content-Type: TEXT/Plain; CHARSET=\"ISO-8859-1\"\r\n\r\n\xe9", "\xc3\xa9"},
      {"RFC 2231 charset parameter",
       "Content-Type: text/plain; charset*=us-ascii''windows-1252\r\n\r\n\x80", "\xc2\x80"},
      {"base64 over several lines",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "SGVsbG8s\r\nIHdvcmxk\r\nIQ==\r\n",
       "Hello, world!"},
      {"base64 that does not decode stays as it is",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nnot base64!",
       "not base64!"},
      {"invalid UTF-8 declared as UTF-8",
       "Content-Type: text/plain; charset=utf-8\r\n\r\nbad \xff byte", ""},
      {"NUL bytes are kept", "Content-Type: text/plain\r\n\r\na\0b"s, "a\0b"s},
      {"multipart, first plain part",
       "Content-Type: multipart/mixed; boundary=XYZ\r\n\r\npreamble\r\n--XYZ\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nfirst\r\n--XYZ\r\n"
       "Content-Type: text/plain\r\n\r\nsecond\r\n--XYZ--\r\nepilogue",
       "first"},
      {"multipart with LF line ends and padded delimiters",
       "Content-Type: multipart/mixed; boundary=XYZ\n\n--XYZ  \n\nno headers\n--XYZ-- \n",
       "no headers"},
      {"a line that only starts like the delimiter is content",
       "Content-Type: multipart/mixed; boundary=XYZ\r\n\r\n--XYZ\r\n\r\nline\r\n--XYZW\r\nmore"
       "\r\n--XYZ--\r\n",
       "line\r\n--XYZW\r\nmore"},
      {"alternative inside mixed gives its plain part",
       "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n"
       "Content-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n"
       "Content-Type: text/html\r\n\r\n<b>x</b>\r\n--inner\r\n"
       "Content-Type: text/plain\r\n\r\nthe plain one\r\n--inner--\r\n\r\n--outer\r\n"
       "Content-Type: text/plain\r\n\r\nlater\r\n--outer--\r\n",
       "the plain one"},
      {"alternative of html parts only",
       "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n"
       "Content-Type: text/html\r\n\r\n<p>1</p>\r\n--a\r\nContent-Type: text/html\r\n\r\n"
       "<p>2</p>\r\n--a--\r\n",
       ""},
      {"plain attachment passed over",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n"
       "Content-Disposition: ATTACHMENT; filename=notes.txt\r\n\r\nattached\r\n--m\r\n"
       "Content-Type: text/plain\r\nContent-Disposition: inline\r\n\r\nthe body\r\n--m--\r\n",
       "the body"},
      {"the first plain part is returned even when it decodes to nothing",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n\xff\r\n--m\r\n\r\nsecond\r\n--m--\r\n",
       ""},
      {"quoted-printable part is decoded",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: Quoted-Printable"
       "\r\n\r\ncaf=C3=A9 =\r\nau lait\r\n--m--\r\n",
       "caf\xc3\xa9 au lait"},
      {"short quoted-printable part",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n=41\r\n--m--\r\n",
       "A"},
      {"quoted-printable part with a bad escape is read leniently",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nbad =ZZ\r\n--m\r\n\r\nsecond\r\n"
       "--m--\r\n",
       "bad =ZZ"},
      {"an unencoded = among escapes, inside alternative inside mixed",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
       "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable"
       "\r\n\r\n2+2=4, caf=C3=A9 =\r\nbar\r\n--i--\r\n--o--\r\n",
       "2+2=4, caf\xc3\xa9 bar"},
      {"koi8-r part",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
       "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "\xf0\xd2\xc9\xd7\xc5\xd4\r\n--m--\r\n",
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"no boundary parameter", "Content-Type: multipart/mixed\r\n\r\n--m\r\n\r\ntext\r\n--m--\r\n",
       ""},
      {"boundary never appears",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\njust some text\r\n", ""},
      {"part that never ends",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n\r\ntruncated text", ""},
      {"plain part before a missing closing delimiter",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n\r\nfirst\r\n--m\r\n"
       "Content-Type: text/html\r\n\r\ncut off",
       "first"},
      {"html part that never ends hides the plain one after it",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/html\r\n\r\n"
       "cut off",
       ""},
      {"malformed part header ends the search",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nnot a header line\r\n\r\nx\r\n"
       "--m--\r\n",
       ""},
      {"closing delimiter first", "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m--\r\n", ""},
      {"boundary spanning lines",
       "Content-Type: multipart/mixed; boundary*=us-ascii''a%0Ab\r\n\r\n--a\nb\r\n\r\nx\r\n"
       "--a\nb--\r\n",
       ""},
      {"five levels of nesting", Nested(5), "deep text"},
      {"six levels of nesting", Nested(6), ""},
  };
  for (const TextCase& c : cases) {
    // All rows share one assertion, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadableText(c.message), c.want);
  }
}

// Every byte value must come out as valid UTF-8 when the label is cp1252, which is read here byte
// for byte like latin1.
TEST(ReadableText, ResultIsUTF8ForAnyCharset) {
  std::string all;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string text = ReadableText("Content-Type: text/plain; charset=cp1252\r\n\r\n" + all);
  // Bytes 0x00 to 0x7F stay one byte each and 0x80 to 0xFF become two, 128 + 256 = 384 in all.
  EXPECT_EQ(text.size(), 128u + 2 * 128u);
  // The 128 ASCII bytes come first, so offset 0x80 is where the result for byte 0x80 starts.
  EXPECT_EQ(text.substr(0x80, 2), "\xc2\x80");  // U+0080, not the euro sign
  EXPECT_EQ(text.substr(text.size() - 2), "\xc3\xbf");
}

// Four threads make 200 calls each on one shared message. The RFC 2231 form of the charset
// parameter puts the parsing of parameters on the concurrent path too.
TEST(ReadableText, ConcurrentCallers) {
  const std::string msg =
      "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n"
      "Content-Type: text/plain; charset*=utf-8''latin1\r\n\r\n\xe9\r\n--a--\r\n";
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own slot, and the vector must not
  // reallocate under them.
  std::vector<std::string> got(4);
  // `t` is captured by value, since by reference a thread could see a later index or a dead
  // variable.
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) got[t] = ReadableText(msg);
    });
  // The results may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, "\xc3\xa9");
}

// Checks lookup without regard to case, unfolding, and that repeated fields are kept.
TEST(SplitMessage, HeadersAndBody) {
  const MessageParts parts =
      SplitMessage("Subject: one\r\nsubject: two\r\nX-Long: a\r\n  b\r\n\tc\r\n\r\nbody\r\n");
  EXPECT_EQ(parts.headers.Get("SUBJECT"), "one");  // the first occurrence counts
  // Each line break and the white space after it become one space, so the two blanks before `b`
  // and the tab before `c` do not survive.
  EXPECT_EQ(parts.headers.Get("x-long"), "a b c");
  EXPECT_EQ(parts.headers.Find("Missing"), nullptr);
  // Five header lines make three fields: the two continuations belong to X-Long, and the second
  // subject is kept although Get() does not return it.
  ASSERT_EQ(parts.headers.Fields().size(), 3u);
  EXPECT_EQ(parts.headers.Fields()[1].name, "subject");
  EXPECT_EQ(parts.body, "body\r\n");
}

// One bad line voids the whole block, even a good field before it: nothing is kept as a header and
// the body is the entire input.
TEST(SplitMessage, UnreadableHeaderGivesWholeInput) {
  // In order: a continuation with no field before it, a line without a colon, an empty name, a
  // space inside a name, and an mbox separator line, whose first colon is in the time, so that its
  // would-be name holds spaces.
  for (const std::string msg :
       {" starts folded\r\n\r\nbody", "Good: yes\r\nbad line\r\n\r\nbody", ": no name\r\n\r\nx",
        "Na me: space in name\r\n\r\nx", "From user@example.org Mon Jan 1 10:00:00 2024\n\nx"}) {
    SCOPED_TRACE(msg);
    const MessageParts parts = SplitMessage(msg);
    EXPECT_TRUE(parts.headers.empty());
    EXPECT_EQ(parts.body, msg);
  }
}

// The limit cuts the body and raises no error.
TEST(SplitMessage, BodyStopsAt16MiB) {
  std::string msg = "Subject: big\r\n\r\n";
  // Ten bytes too many, so the cut shows; the header block does not count toward the limit, as the
  // body alone comes to kMaxBodyBytes.
  msg.append(kMaxBodyBytes + 10, 'a');
  const MessageParts parts = SplitMessage(msg);
  EXPECT_EQ(parts.body.size(), kMaxBodyBytes);
  EXPECT_EQ(ReadableText(msg).size(), kMaxBodyBytes);
}

// Covers a walk to its end and the two layout errors. The closing delimiter here has no line break
// after it, which is accepted.
TEST(MultipartReader, PartsAndErrors) {
  MultipartReader ok("--b\r\nA: 1\r\n\r\none\r\n--b\r\n\r\n\r\n--b--", "b");
  auto p1 = ok.Next();
  ASSERT_TRUE(p1.ok() && p1->has_value());
  EXPECT_EQ((*p1)->headers.Get("a"), "1");
  EXPECT_EQ((*p1)->raw, "one");
  auto p2 = ok.Next();
  ASSERT_TRUE(p2.ok() && p2->has_value());
  // Between the delimiters stand two line breaks. The last belongs to the closing delimiter, and
  // the one left is the empty line that ends an empty header block, so no content remains.
  EXPECT_EQ((*p2)->raw, "");
  auto end = ok.Next();
  // The end of the walk is a success holding nullopt, which sets it apart from the errors below.
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());

  MultipartReader none("no delimiter", "b");
  EXPECT_FALSE(none.Next().ok());
  // A part with no delimiter after it is an error; its text is not handed out as a shortened part.
  MultipartReader open("--b\r\n\r\nnever closed", "b");
  EXPECT_FALSE(open.Next().ok());
}

// Types and parameter names ignore case, while parameter values keep theirs.
TEST(ParseMediaType, Values) {
  auto mt = ParseMediaType("Multipart/Mixed; Boundary=\"a b\"; name*0=x; name*1=y");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->type, "multipart/mixed");
  EXPECT_EQ(mt->params.Get("boundary"), "a b");
  // The numbered pieces name*0 and name*1 are joined in order, x then y, under the plain name.
  EXPECT_EQ(mt->params.Get("NAME"), "xy");
  // Both halves around the slash are required, so an empty value, a missing slash and an empty
  // half all give nullopt.
  for (const char* bad : {"", "text", "text/", "/plain", "   "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMediaType(bad).has_value());
  }
  auto cd = ParseDisposition("Attachment; filename*=utf-8''%C3%A9.txt");
  ASSERT_TRUE(cd.has_value());
  EXPECT_EQ(cd->disposition, "attachment");
  // The RFC 2231 value loses its charset prefix and %C3%A9 becomes the two bytes of one UTF-8
  // letter.
  EXPECT_EQ(cd->params.Get("filename"), "\xc3\xa9.txt");
}

// Shared by three tables: `label` is a transfer encoding for DecodeTransfer but a charset for
// DecodeCharset and DisplayText.
struct CodecCase {
  const char* name;
  std::string label;
  std::string data;
  std::string want;
};

// What does not decode comes back unchanged, so a caller cannot tell a failure from plain data by
// the result alone.
TEST(DecodeTransfer, Encodings) {
  // Base64 is strict apart from white space: missing padding or a stray character leaves the input
  // as it was, unlike in LooseDecode. The first quoted-printable row traces several rules: `=3D`
  // gives `=`, `=` at a line end joins the lines, the two blanks before a line break go, and the
  // lower-case escape `=e9` is accepted.
  const std::vector<CodecCase> cases = {
      {"base64 with white space", " Base64 ", "aGVs\r\nbG8g\td29y bGQ=", "hello world"},
      {"base64 without padding stays", "base64", "aGk", "aGk"},
      {"base64 with a stray character stays", "base64", "aGk*", "aGk*"},
      {"quoted-printable", "quoted-printable", "a=3Db=\r\nc  \r\nd=e9", "a=bc\r\nd\xe9"},
      {"quoted-printable soft break at the end", "QUOTED-PRINTABLE", "abc=", "abc"},
      {"quoted-printable LF line ends", "quoted-printable", "x \ny=\nz\n", "x\nyz\n"},
      {"quoted-printable bad escape stays", "quoted-printable", "a=ZZ", "a=ZZ"},
      {"quoted-printable cut escape stays", "quoted-printable", "a=4", "a=4"},
      {"seven bit", "7bit", "a=3D", "a=3D"},
      {"no encoding", "", "=?x?=", "=?x?="},
  };
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeTransfer(c.label, c.data), c.want);
  }
}

// The limit is on the output and is inclusive.
TEST(DecodeTransfer, QuotedPrintableOutputLimit) {
  std::string at_limit(kMaxQuotedPrintableBytes, 'q');
  // The soft line break adds three bytes of input but none of output, so the result is exactly at
  // the limit and still decodes.
  EXPECT_EQ(DecodeTransfer("quoted-printable", at_limit + "=\r\n").size(),
            kMaxQuotedPrintableBytes);
  // `=41` would add one more byte, `A`, and passing the limit by one returns the whole input
  // undecoded.
  const std::string over = at_limit + "=41";
  EXPECT_EQ(DecodeTransfer("quoted-printable", over), over);  // left as it was
}

// When a charset is unknown or the bytes do not fit it, the data is kept if it is valid UTF-8 and
// otherwise becomes empty.
TEST(DecodeCharset, Names) {
  // Windows-1252 is mapped like latin1, so 0x80 gives U+0080, whereas ISO-8859-15 is really
  // converted and its 0xA4 gives the euro sign. The bytes ED A0 80 would encode U+D800, a
  // surrogate, which UTF-8 does not allow.
  const std::vector<CodecCase> cases = {
      {"latin1", "latin1", "\xe9", "\xc3\xa9"},
      {"iso-8859-1 trimmed and cased", " ISO-8859-1 ", "a\xe9", "a\xc3\xa9"},
      {"iso8859-1", "iso8859-1", "\xff", "\xc3\xbf"},
      {"windows-1252 keeps C1 controls", "Windows-1252", "\x80\x9f", "\xc2\x80\xc2\x9f"},
      {"cp1252", "cp1252", "x", "x"},
      {"utf-8 valid", "utf-8", "\xc3\xa9", "\xc3\xa9"},
      {"utf-8 invalid", "UTF-8", "\xc3", ""},
      {"empty name, valid", "", "plain", "plain"},
      {"koi8-r", "koi8-r", "\xf0\xf2", "\xd0\x9f\xd0\xa0"},
      {"iso-8859-15 euro sign", "ISO-8859-15", "\xa4", "\xe2\x82\xac"},
      {"gb2312 label read as its GBK superset", "gb2312", "\xc4\xe3\xba\xc3\x81\x40",
       "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x82"},
      {"shift_jis", "Shift_JIS", "\x82\xa0", "\xe3\x81\x82"},
      // Seven-bit text already reads as UTF-8: kept as it is, as signatures made before expect.
      {"iso-2022-jp stays as written", "iso-2022-jp", "\x1b$B$\"\x1b(B", "\x1b$B$\"\x1b(B"},
      {"unknown charset, not UTF-8", "x-unknown", "\xf0\xf2", ""},
      {"US-ASCII with 8-bit bytes", "us-ascii", "\xe9", ""},
      {"unknown charset, UTF-8 bytes", "x-unknown", "ok", "ok"},
      {"lone surrogate is not UTF-8", "utf-8", "\xed\xa0\x80", ""},
  };
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeCharset(c.label, c.data), c.want);
  }
  // The transfer encoding is undone first and the charset applied to the result: `6Q==` gives the
  // byte E9, which latin1 turns into C3 A9.
  EXPECT_EQ(DecodePart("base64", "latin1", "6Q=="), "\xc3\xa9");
}

// The counterpart of DecodeCharset for showing text: Windows-1252 and ISO-2022-JP are really
// converted, and bad bytes are replaced where DecodeCharset gives an empty string.
TEST(DisplayText, AlwaysUTF8FromTheDeclaredCharset) {
  // The second member of each pair is the transfer encoding. An invalid byte becomes U+FFFD,
  // written EF BF BD. Literals such as `"a\xff" "b"` are split because a hex escape takes in every
  // hex digit that follows, and `b` is one.
  const std::vector<std::pair<CodecCase, std::string>> cases = {
      {{"windows-1252 as Windows-1252", "windows-1252", "\x80 \x93x\x94", "\xe2\x82\xac \xe2\x80\x9cx\xe2\x80\x9d"},
       ""},
      {{"latin1", "iso-8859-1", "\xe9", "\xc3\xa9"}, ""},
      {{"invalid UTF-8 repaired", "utf-8", "a\xff" "b", "a\xef\xbf\xbd" "b"}, ""},
      {{"unknown charset repaired", "x-unknown", "a\xff" "b", "a\xef\xbf\xbd" "b"}, ""},
      {{"iso-2022-jp converted", "iso-2022-jp", "\x1b$B$\"\x1b(B", "\xe3\x81\x82"}, "7bit"},
      {{"koi8-r, base64", "koi8-r", "8NI=", "\xd0\x9f\xd1\x80"}, "base64"},
      {{"quoted-printable read leniently", "utf-8", "50=% off=\r\n!", "50=% off!"},
       "quoted-printable"},
  };
  for (const auto& [c, encoding] : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayText(encoding, c.label, c.data), c.want);
  }
}

// Checks the offsets as well as the text: they must point at the bytes of the chosen part inside
// the message.
TEST(FindTextPart, SpansOfThePartTheReaderTakes) {
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
      "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "SGk=\r\n--i\r\nContent-Type: text/html\r\n\r\n<p>Hi</p>\r\n--i--\r\n\r\n--o\r\n"
      "Content-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nfile\r\n--o--\r\n";
  const TextPart p = FindTextPart(msg);
  ASSERT_TRUE(p.found);
  EXPECT_FALSE(p.top);
  EXPECT_TRUE(p.in_message);
  // content() gives the bytes as they stand in the message, still base64, while `text` further
  // down is the decoded form.
  EXPECT_EQ(p.content(msg), "SGk=");
  // From `end` to `after` lies the line break that belongs to the delimiter, so `after` is where
  // the delimiter line begins.
  EXPECT_EQ(msg.substr(p.end, p.after - p.end), "\r\n");
  EXPECT_EQ(msg.substr(p.after, 4), "--i\r");
  EXPECT_EQ(p.encoding, "base64");
  EXPECT_EQ(p.charset, "utf-8");
  // Containers are listed from the outermost inward.
  EXPECT_EQ(p.containers, (std::vector<std::string>{"multipart/mixed", "multipart/alternative"}));
  EXPECT_EQ(p.text, "Hi");

  const std::string single = "Subject: x\r\n\r\nbody\r\n";
  const TextPart s = FindTextPart(single);
  ASSERT_TRUE(s.found);
  EXPECT_TRUE(s.top);
  // With no delimiter to claim it, the final line break is part of the content, and `after` is the
  // end of the message.
  EXPECT_EQ(s.content(single), "body\r\n");
  EXPECT_EQ(s.after, single.size());

  // A container that is itself quoted-printable is read from its decoded copy.
  const std::string qp_container =
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
      "Content-Type: multipart/alternative; boundary=i\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\n--i\r\n\r\ncaf=C3=A9\r\n--i--\r\n--o--\r\n";
  const TextPart q = FindTextPart(qp_container);
  ASSERT_TRUE(q.found);
  // The decoded bytes occur nowhere in the message, which holds `caf=C3=A9`, so offsets into it
  // cannot describe them; content() still returns the decoded text.
  EXPECT_FALSE(q.in_message);
  EXPECT_EQ(q.content(qp_container), "caf\xc3\xa9");
  EXPECT_FALSE(FindTextPart("Content-Type: text/html\r\n\r\n<p>x</p>").found);
}

TEST(FirstMailbox, Values) {
  // The comma inside the quoted display name does not separate addresses.
  EXPECT_EQ(FirstMailbox("\"Ann, A.\" <Ann@Example.ORG>, bob@example.org"), "ann@example.org");
  // Members of a group do not count as a first mailbox, so a list made only of a group gives an
  // empty string.
  EXPECT_EQ(FirstMailbox("Team: carol@example.org;"), "");
  EXPECT_EQ(FirstMailbox(""), "");
}

// Text outside encoded words passes through untouched, and white space is dropped only between two
// adjacent words.
TEST(LooseDecode, Words) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=?utf-8?q?caf=C3=A9?= =?utf-8?q?_au_lait?=", "caf\xc3\xa9 au lait"},
      {"=?UTF-8?Q?a?=\r\n =?UTF-8?Q?b?=", "ab"},
      {"Re: =?utf-8?B?w6l0w6k=?= report", "Re: \xc3\xa9t\xc3\xa9 report"},
      {"=?utf-8?b?w6l0w6k?=", "\xc3\xa9t\xc3\xa9"},      // no padding
      {"=?utf-8?b?w6l0*w6k===?=", "\xc3\xa9t\xc3\xa9"},  // stray characters dropped
      {"=?utf-8?b?w6l0w6l0x?=", "\xc3\xa9t\xc3\xa9t"},   // a dangling character cut
      {"=?utf-8?B?QR?=", "QR"},                          // does not decode: its text stays
      {"=?iso-8859-1?q?=E9t=e9?=", "\xe9t\xe9"},         // charset not applied
      {"=?x?q?a=00b=?=", "ab="},                         // NUL removed, lone "=" kept
      {"=?x?q?=4?=", "=4"},
      {"=?x?q?a b?=", "=?x?q?a b?="},  // white space: not a word
      {"=?x?Z?abc?=", "=?x?Z?abc?="},
      {"plain \xff text", "plain \xff text"},
      {"=?utf-8?q?"
       "?=",
       ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(LooseDecode(in), want);
  }
}

// Subjects come back in order with their encoded words undecoded.
TEST(RawSubjects, Values) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> want;
  };
  // Unfolding removes only the line break, so a tab that starts a continuation is kept, where
  // HeaderMap would show a space. A line without a colon is skipped and does not void the block.
  // An empty subject gives one empty string, which differs from the empty list for no subject at
  // all.
  const std::vector<Case> cases = {
      {"folded",
       "Subject: [secure]\r\n =?utf-8?q?x?=\r\nFrom: a\r\n\r\nbody",
       {"[secure] =?utf-8?q?x?="}},
      {"tab continuation, LF only", "subject:a\n\tb\n\nSubject: body", {"a\tb"}},
      {"two in order", "Subject: one\r\nTo: x\r\nSUBJECT : two \r\n\r\n", {"one", "two"}},
      {"body line is not a header", "From: a\r\n\r\nSubject: no\r\n", {}},
      {"no empty line: the whole input", "X: 1\nSubject: s\n", {"s"}},
      {"no subject", "From: a\r\n\r\n", {}},
      {"empty subject", "Subject:\r\n\r\n", {""}},
      {"name with a colon-less line", "Subject\r\nSubject: real\r\n\r\n", {"real"}},
      {"a continuation naming subject is not a field",
       "DKIM-Signature: v=1; h=from:to:\r\n subject : date; bh=x\r\nSubject: real\r\n\r\n",
       {"real"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawSubjects(c.message), c.want);
  }
}

}  // namespace
}  // namespace corvane::app
