#include "mail/base64_fast.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace corvane::mail::internal {
namespace {

TEST(Base64Fast, EncodesAsTheReferenceWholeAndInPieces) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 200; ++n) {
    Bytes data = crypto::RandomOrDie(n + 1);
    data.resize(n);
    std::string want = Base64Encode(data);
    std::string got(Base64EncodedLen(n), '?');
    EXPECT_EQ(Base64EncodeTo(data, got.data()), got.data() + got.size());
    EXPECT_EQ(got, want) << n;

    std::string streamed(Base64EncodedLen(n), '?');
    Base64Writer w(streamed.data());
    for (size_t off = 0; off < n;) {
      size_t step = std::min<size_t>(n - off, rng() % 7);
      w.Write(ByteView(data).subspan(off, step));
      off += step;
    }
    EXPECT_EQ(w.Finish(), streamed.data() + streamed.size());
    EXPECT_EQ(streamed, want) << n;

    Bytes back(Base64DecodedLen(want));
    ASSERT_EQ(back.size(), n);
    EXPECT_TRUE(Base64DecodeTo(want, back.data()));
    EXPECT_EQ(back, data);
  }
}

TEST(Base64Fast, StreamedPiecesLargeEnoughForTheVectorKernels) {
  // Pieces of up to 300 bytes reach the vector encoders from every carried remainder; the output
  // buffer is exactly as long as the text, so a wide store past its end is caught by ASan.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    size_t n = rng() % 1500;
    Bytes data = crypto::RandomOrDie(n + 1);
    data.resize(n);
    std::string want = Base64Encode(data);
    auto out = std::make_unique<char[]>(want.size());
    Base64Writer w(out.get());
    for (size_t off = 0; off < n;) {
      size_t step = std::min<size_t>(n - off, rng() % 300);
      w.Write(ByteView(data).subspan(off, step));
      off += step;
    }
    ASSERT_EQ(w.Finish(), out.get() + want.size()) << n;
    EXPECT_EQ(std::string(out.get(), want.size()), want) << n;
  }
}

TEST(Base64Fast, RejectsWhatTheReferenceRejects) {
  const char* cases[] = {
      "",          "A",         "AB",
      "ABC",       "ABCD",      "AB==",
      "ABC=",      "AB=C",      "A===",
      "====",      "AB==AAAA",  "AQ==",
      "AR==",      "AQE=",      "AQF=",
      "AB\nC",     "ab-_",      "ABCDE===",
      "Zm9v",      "Zm9vYg==",  "Zm9vYmE=",
      "Zm9vYmFy",  "////",      "++++",
      "Zm9vYmFy=", "Zm9v YmFy", "\xff\xff\xff\xff",
  };
  for (const char* c : cases) {
    Result<Bytes> want = Base64Decode(c);
    size_t len = Base64DecodedLen(c);
    bool ok = len != SIZE_MAX;
    Bytes got(ok ? len : 0);
    ok = ok && Base64DecodeTo(c, got.data());
    EXPECT_EQ(ok, want.ok()) << '"' << c << '"';
    if (ok && want.ok()) {
      EXPECT_EQ(got, *want) << c;
    }
  }
}

TEST(Base64Fast, LongInputsMatchTheReference) {
  // Long enough for the vector kernels, at every alignment of the tail.
  for (size_t n = 900; n < 1000; ++n) {
    Bytes data = crypto::RandomOrDie(n);
    std::string text = Base64Encode(data);
    std::string got(Base64EncodedLen(n), '?');
    Base64EncodeTo(data, got.data());
    ASSERT_EQ(got, text) << n;
    Bytes back(n);
    ASSERT_TRUE(Base64DecodeTo(text, back.data()));
    ASSERT_EQ(back, data) << n;
  }
  // The vector kernels store whole registers: nothing past the output may change.
  for (size_t n = 0; n < 400; n += 3) {
    std::string text = Base64Encode(crypto::RandomOrDie(n + 1)).substr(0, n / 3 * 4);
    Bytes buf(n + 64, 0xee);
    ASSERT_TRUE(Base64DecodeGroups(text, buf.data()));
    EXPECT_EQ(Bytes(buf.begin() + n, buf.end()), Bytes(64, 0xee)) << n;
    std::string chars(Base64EncodedLen(n) + 64, '~');
    Base64EncodeTo(ByteView(buf).first(n), chars.data());
    EXPECT_EQ(chars.substr(Base64EncodedLen(n)), std::string(64, '~')) << n;
  }
  // One foreign character anywhere in a long text is found, whichever kernel covers it.
  std::string text = Base64Encode(crypto::RandomOrDie(1500));
  Bytes out(1500);
  for (size_t pos = 0; pos + 4 < text.size(); pos += 7) {
    for (char bad : {'"', '=', '-', '\x80', '\0', ' '}) {
      std::string t = text;
      t[pos] = bad;
      EXPECT_FALSE(Base64DecodeTo(t, out.data())) << pos << " " << int(bad);
    }
  }
}

TEST(Base64Fast, GroupsRejectPaddingAndForeignCharacters) {
  uint8_t out[6];
  EXPECT_TRUE(Base64DecodeGroups("Zm9vYmFy", out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "foobar");
  EXPECT_FALSE(Base64DecodeGroups("Zm9vYg==", out));
  EXPECT_FALSE(Base64DecodeGroups("Zm9\"YmFy", out));
  EXPECT_FALSE(Base64DecodeGroups("Zm9vYmF", out));
}

}  // namespace
}  // namespace corvane::mail::internal
