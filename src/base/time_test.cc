#include "base/time.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(RFC3339, KeepsOffsetAsWritten) {
  auto z = ParseRFC3339("2026-03-05T13:07:09Z");
  auto zero = ParseRFC3339("2026-03-05T13:07:09+00:00");
  ASSERT_TRUE(z.ok() && zero.ok());
  EXPECT_EQ(z->unix_seconds, zero->unix_seconds);
  EXPECT_TRUE(z->utc);
  EXPECT_FALSE(zero->utc);
  EXPECT_EQ(FormatRFC3339(*z), "2026-03-05T13:07:09Z");
  EXPECT_EQ(FormatRFC3339(*zero), "2026-03-05T13:07:09+00:00");
}

TEST(RFC3339, FractionsAndOffsets) {
  auto t = ParseRFC3339("1969-12-31T23:00:00.5-01:30");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->unix_seconds, 5400 - 3600);
  EXPECT_EQ(t->nanos, 500000000);
  EXPECT_EQ(t->offset_seconds, -5400);
  EXPECT_EQ(FormatRFC3339(*t), "1969-12-31T23:00:00.5-01:30");
  EXPECT_EQ(FormatRFC3339(*t, 3), "1969-12-31T23:00:00.500-01:30");
  EXPECT_EQ(ParseRFC3339("1970-01-01T00:00:00.123456789123Z")->nanos, 123456789);
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z")->unix_seconds, -62135596800LL);
}

TEST(RFC3339, UnixNanoOfAnyReadableYear) {
  EXPECT_EQ(ParseRFC3339("2026-03-05T13:07:09.5Z")->UnixNano(), 1772716029500000000LL);
  EXPECT_EQ(ParseRFC3339("1969-12-31T23:59:59.999999999Z")->UnixNano(), -1);
  // Out of the int64 range it wraps round, and is defined (this runs under UBSan too).
  int64_t far = ParseRFC3339("9999-12-31T23:59:59Z")->UnixNano();
  EXPECT_EQ(static_cast<uint64_t>(far), 253402300799ULL * 1000000000ULL);
}

TEST(RFC3339, Refuses) {
  for (const char* bad : {"", "2026-02-30T00:00:00Z", "2026-03-05 13:07:09Z", "2026-03-05T13:07:09",
                          "2026-03-05T13:07:09.Z", "2026-03-05T24:00:00Z", "2026-03-05T13:07:09+0100",
                          "2026-03-05T13:07:09Zjunk"})
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
}

}  // namespace
}  // namespace corvane
