#include "types/time_encoding.h"

namespace corvane::types {

Status AppendTime(Bytes& out, const TimePoint& t) {
  uint8_t version = 1;
  int16_t minutes = -1;
  int8_t seconds = 0;
  if (!t.utc) {
    // Minutes and the remaining seconds both truncate toward zero, so -30 s is 0 min -30 s.
    int32_t m = t.offset_seconds / 60;
    int32_t r = t.offset_seconds % 60;
    if (m == -1 || m < INT16_MIN || m > INT16_MAX)
      return Error("the time's zone offset cannot be encoded");
    minutes = static_cast<int16_t>(m);
    if (r != 0) {
      version = 2;
      seconds = static_cast<int8_t>(r);
    }
  }
  // Wrapping arithmetic: only times far outside any calendar could overflow.
  uint64_t secs = static_cast<uint64_t>(t.unix_seconds) + static_cast<uint64_t>(kUnixToInternal);
  uint32_t nanos = static_cast<uint32_t>(t.nanos);
  uint16_t off = static_cast<uint16_t>(minutes);
  out.push_back(version);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(secs >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(nanos >> shift));
  out.push_back(static_cast<uint8_t>(off >> 8));
  out.push_back(static_cast<uint8_t>(off));
  if (version == 2) out.push_back(static_cast<uint8_t>(seconds));
  return Ok();
}

Result<Bytes> EncodeTime(const TimePoint& t) {
  Bytes out;
  if (Status s = AppendTime(out, t); !s) return s.error();
  return out;
}

}  // namespace corvane::types
