#include "base/time.h"

#include <chrono>
#include <cstdio>

#include "base/ascii.h"
#include "base/cursor.h"

namespace corvane {

// Howard Hinnant's civil-date algorithms (public domain), days relative to 1970-01-01.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

TimePoint TimePoint::FromUnixNano(int64_t ns) {
  TimePoint t;
  t.unix_seconds = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    t.unix_seconds -= 1;
  }
  t.nanos = static_cast<int32_t>(rem);
  return t;
}

int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TimePoint Now() { return TimePoint::FromUnixNano(NowUnixNano()); }

namespace {

bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error("invalid RFC 3339 time \"" + std::string(s.substr(0, 64)) + "\""); };
  Cursor c(s);
  int year, mon, day, hour, min, sec;
  if (s.size() < 20 || !c.ReadDigits(4, year) || !c.SkipChar('-') || !c.ReadDigits(2, mon) ||
      !c.SkipChar('-') || !c.ReadDigits(2, day) || !(c.SkipChar('T') || c.SkipChar('t')) ||
      !c.ReadDigits(2, hour) || !c.SkipChar(':') || !c.ReadDigits(2, min) || !c.SkipChar(':') ||
      !c.ReadDigits(2, sec))
    return bad();
  if (mon < 1 || mon > 12 || day < 1 || static_cast<unsigned>(day) > DaysIn(year, mon) ||
      hour > 23 || min > 59 || sec > 59)
    return bad();
  int32_t nanos = 0;
  if (c.SkipChar('.')) {
    const std::string_view digits = c.ReadWhile(IsASCIIDigit);
    if (digits.empty()) return bad();
    int64_t frac = 0;
    for (size_t i = 0; i < 9; ++i) frac = frac * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    nanos = static_cast<int32_t>(frac);
  }
  TimePoint t;
  char zone;
  if (!c.ReadChar(zone)) return bad();
  if (zone == 'Z' || zone == 'z') {
    if (!c.empty()) return bad();
    t.utc = true;
  } else if (zone == '+' || zone == '-') {
    int oh, om;
    if (c.size() != 5 || !c.ReadDigits(2, oh) || !c.SkipChar(':') || !c.ReadDigits(2, om) ||
        oh > 23 || om > 59)
      return bad();
    t.utc = false;
    t.offset_seconds = (oh * kSecondsPerHour + om * kSecondsPerMinute) * (zone == '-' ? -1 : 1);
  } else {
    return bad();
  }
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  t.unix_seconds = days * kSecondsPerDay + hour * kSecondsPerHour + min * kSecondsPerMinute + sec -
                   (t.utc ? 0 : t.offset_seconds);
  t.nanos = nanos;
  return t;
}

std::string FormatRFC3339(const TimePoint& t, int fraction_digits) {
  int64_t off = t.utc ? 0 : t.offset_seconds;
  int64_t local = t.unix_seconds + off;
  int64_t days = local / kSecondsPerDay, rem = local % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  std::string out = buf;
  if (fraction_digits != 0 && (fraction_digits > 0 || t.nanos != 0)) {
    char f[16];
    std::snprintf(f, sizeof f, "%09d", t.nanos);
    std::string frac = f;
    if (fraction_digits < 0) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    } else {
      frac.resize(static_cast<size_t>(fraction_digits > 9 ? 9 : fraction_digits));
    }
    out += "." + frac;
  }
  if (t.utc) {
    out += "Z";
  } else {
    int64_t a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(a / 3600),
                  static_cast<int>(a / 60 % 60));
    out += buf;
  }
  return out;
}

}  // namespace corvane
