#include "base/time.h"

#include <chrono>
#include <cstdio>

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
  t.unix_seconds = ns / 1000000000LL;
  int64_t rem = ns % 1000000000LL;
  if (rem < 0) {
    rem += 1000000000LL;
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

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error("invalid RFC 3339 time \"" + std::string(s.substr(0, 64)) + "\""); };
  int year, mon, day, hour, min, sec;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, min) || s[16] != ':' ||
      !Digits(s, 17, 2, sec))
    return bad();
  if (mon < 1 || mon > 12 || day < 1 || static_cast<unsigned>(day) > DaysIn(year, mon) ||
      hour > 23 || min > 59 || sec > 59)
    return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return bad();
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nanos = static_cast<int32_t>(frac);
  }
  if (pos >= s.size()) return bad();
  TimePoint t;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return bad();
    t.utc = true;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (pos + 6 != s.size() || !Digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    t.utc = false;
    t.offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  t.unix_seconds = days * 86400 + hour * 3600 + min * 60 + sec - (t.utc ? 0 : t.offset_seconds);
  t.nanos = nanos;
  return t;
}

std::string FormatRFC3339(const TimePoint& t, int fraction_digits) {
  int64_t off = t.utc ? 0 : t.offset_seconds;
  int64_t local = t.unix_seconds + off;
  int64_t days = local / 86400, rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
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
