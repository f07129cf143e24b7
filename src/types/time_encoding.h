// The binary encoding of a point in time inside the network's signable bytes (15 bytes, or 16
// in version 2):
//   [0]       version: 1, or 2 when the zone offset is not a whole number of minutes
//   [1, 9)    seconds since 0001-01-01T00:00:00Z (Unix seconds + 62,135,596,800), signed BE
//   [9, 13)   nanoseconds within the second, BE
//   [13, 15)  zone offset in minutes east of UTC, signed BE; FF FF (-1) means held in UTC
//   [15]      version 2 only: the offset's remaining seconds, signed
// A time read with "Z" is held in UTC; one read with "+00:00" has a zero offset (00 00).
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::types {

inline constexpr int64_t kUnixToInternal = 62135596800;  // seconds from year 1 to 1970
inline constexpr size_t kTimeEncodedSize = 15;

// Appends the encoding of t; on failure (an offset of minus one minute, which would read as the
// UTC marker, or one outside the 16-bit range of minutes) appends nothing.
Status AppendTime(Bytes& out, const TimePoint& t);
Result<Bytes> EncodeTime(const TimePoint& t);

// The zero time of the network's records (0001-01-01T00:00:00Z), for members left out.
inline constexpr TimePoint kZeroTime{-kUnixToInternal, 0, true, 0};

}  // namespace corvane::types
