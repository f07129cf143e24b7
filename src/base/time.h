// Points in time: nanoseconds since 1970 UTC, with the zone offset they were read with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane {

inline constexpr int64_t kSecondsPerMinute = 60;
inline constexpr int64_t kSecondsPerHour = 60 * kSecondsPerMinute;
inline constexpr int64_t kSecondsPerDay = 24 * kSecondsPerHour;
inline constexpr int64_t kNanosPerSecond = 1000000000;
inline constexpr int64_t kNanosPerMinute = kSecondsPerMinute * kNanosPerSecond;
inline constexpr int64_t kNanosPerHour = kSecondsPerHour * kNanosPerSecond;
inline constexpr int64_t kNanosPerDay = kSecondsPerDay * kNanosPerSecond;

struct TimePoint {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;          // 0..999,999,999
  bool utc = true;            // read with "Z" (distinct from an offset of zero)
  int32_t offset_seconds = 0; // east of UTC; meaningful when !utc

  // Wraps round outside the years 1678 to 2262 (the signed product would be undefined).
  int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(unix_seconds) *
                                    static_cast<uint64_t>(kNanosPerSecond) +
                                static_cast<uint64_t>(nanos));
  }
  static TimePoint FromUnixNano(int64_t ns);
  bool operator==(const TimePoint&) const = default;
};

// Wall-clock now in UTC.
TimePoint Now();
int64_t NowUnixNano();

// RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
// "t"/"z" are accepted in lower case; the offset is kept as written.
Result<TimePoint> ParseRFC3339(std::string_view text);

// Formats in the time's own offset ("Z" when utc). `fraction_digits` < 0 writes the shortest
// fraction that keeps every nanosecond (none when zero); 0..9 writes exactly that many digits.
std::string FormatRFC3339(const TimePoint& t, int fraction_digits = -1);

// Days from civil date and back (proleptic Gregorian), for callers that build calendars.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace corvane
