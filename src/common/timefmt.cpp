/*
 * Converts between time points and text: RFC 3339 variants, the HTTP date form and short ages such
 * as "2w". The formatters shift the instant by a zone offset, split it into calendar fields and
 * assemble the pieces. The timestamp parsers read numbers at known positions through digits, then
 * check the calendar before building a UTC instant. ParseAge stands apart and yields a duration.
 * Bad input gives nullopt.
 */
#include "common/timefmt.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace kivaro::timefmt {

namespace {
using namespace std::chrono;

// Civil date from days since 1970-01-01 (proleptic Gregorian), for years before 1970 too.
struct Civil {
  int64_t y;
  unsigned m, d;
};
Civil civilFromDays(int64_t z) {
  const year_month_day ymd{sys_days{days{z}}};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
}

struct Split {
  Civil date;
  int hh, mm, ss;
  int64_t micros;
};
Split split(Time t, seconds offset) {
  const auto shifted = t + offset;
  // floor, not truncation, keeps the time of day non-negative before 1970: one microsecond before
  // the epoch is day -1 at 23:59:59 with 999999 micros.
  const auto day = floor<days>(shifted);
  const auto tod = shifted - day;
  const auto secs = floor<seconds>(tod);
  const int64_t total = secs.count();
  return {civilFromDays(day.time_since_epoch().count()), int(total / 3600), int(total / 60 % 60),
          int(total % 60), duration_cast<microseconds>(tod - secs).count()};
}

// The offset is the one in force at t, not now, so daylight saving follows the date being printed.
// tm_gmtoff counts seconds east of UTC.
seconds localOffset(Time t) {
  const std::time_t tt = Clock::to_time_t(time_point_cast<Clock::duration>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return seconds(tm.tm_gmtoff);
}

std::string zone(seconds off) {
  if (off.count() == 0) return "Z";
  char buf[8];
  const int64_t s = off.count();
  // The sign is printed apart from the magnitude: -12600 seconds gives "-03:30", where dividing
  // the negative value would put signs in both fields.
  const int64_t a = s < 0 ? -s : s;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", s < 0 ? '-' : '+', int(a / 3600), int(a / 60 % 60));
  return buf;
}

std::string dateTime(const Split& s) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", (long long)s.date.y, s.date.m,
                s.date.d, s.hh, s.mm, s.ss);
  return buf;
}

std::string trimmedFraction(int64_t micros) {
  // Without this return a zero would lose all its digits and leave a bare "."; other values stop
  // the loop at a nonzero digit, so 250000 becomes ".25".
  if (micros == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%06lld", (long long)micros);
  std::string f = buf;
  while (f.back() == '0') f.pop_back();
  return f;
}

// Checks its own bounds and sets out only on success, so a caller may test a field before knowing
// the length.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::string RFC3339Millis(Time t) {
  const auto off = localOffset(t);
  const Split s = split(t, off);
  char frac[8];
  // Cut, not rounded: 999999 micros prints .999, so the fraction never carries into the seconds.
  std::snprintf(frac, sizeof frac, ".%03d", int(s.micros / 1000));
  return dateTime(s) + frac + zone(off);
}

std::string RFC3339NanoLocal(Time t) {
  const auto off = localOffset(t);
  const Split s = split(t, off);
  return dateTime(s) + trimmedFraction(s.micros) + zone(off);
}

std::string RFC3339NanoUTC(Time t) {
  const Split s = split(t, seconds(0));
  return dateTime(s) + trimmedFraction(s.micros) + "Z";
}

std::string IMFFixdate(Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Split s = split(t, seconds(0));
  const auto day = floor<days>(t);
  const weekday wd{sys_days{day.time_since_epoch()}};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                s.date.d, kMonths[s.date.m - 1], (long long)s.date.y, s.hh, s.mm, s.ss);
  return buf;
}

std::optional<Time> ParseTimestamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test comes before the first direct index; 19 is the length up to the seconds, where
  // pos starts below.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ' && s[10] != 't') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are read but dropped, and shorter fractions are scaled up: ".5"
      // becomes 500000. The variable counts microseconds.
      if (n < 6) nanos = nanos * 10 + (s[pos] - '0');
      ++n, ++pos;
    }
    if (n == 0) return std::nullopt;
    for (; n < 6; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    int oh, om = 0;
    if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (pos < s.size()) {
      if (!digits(s, pos, 2, om)) return std::nullopt;
      pos += 2;
    }
    // A positive offset means local time is ahead of UTC, hence the subtraction below: "+05:30" is
    // 19800 seconds, and 12:00 there is 06:30 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Second 60 is admitted for leap seconds and rolls over: 23:59:60 becomes midnight of the next
  // day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  Time t = time_point_cast<microseconds>(sys_days{ymd}) + hours(h) + minutes(mi) + seconds(se) +
           microseconds(nanos) - seconds(offset);
  return t;
}

std::optional<Time> ParseIMFFixdate(std::string_view s) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  int d, y, h, mi, se;
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || !digits(s, 5, 2, d) || s[7] != ' ' ||
      s[11] != ' ' || !digits(s, 12, 4, y) || s[16] != ' ' || !digits(s, 17, 2, h) ||
      s[19] != ':' || !digits(s, 20, 2, mi) || s[22] != ':' || !digits(s, 23, 2, se) ||
      s.substr(25) != " GMT")
    return std::nullopt;
  const auto m = kMonths.find(s.substr(8, 3));
  // A month must start on a multiple of 3: "Feb" at 3 is month 2, while "anF" is found at 1 and
  // refused.
  if (m == std::string_view::npos || m % 3) return std::nullopt;
  const year_month_day ymd{year{y}, month{unsigned(m / 3 + 1)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return time_point_cast<microseconds>(sys_days{ymd}) + hours(h) + minutes(mi) + seconds(se);
}

Time ZeroTime() {
  return time_point_cast<microseconds>(sys_days{year{1} / January / 1});
}

bool IsZero(Time t) { return t == ZeroTime(); }

std::optional<std::chrono::seconds> ParseAge(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char unit = s.back();
  s.remove_suffix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  std::int64_t per = 0;
  switch (unit) {
    case 's': per = 1; break;
    case 'm': per = 60; break;
    case 'h': per = 3600; break;
    case 'd': per = 86400; break;
    case 'w': per = 7 * 86400; break;
    default: return std::nullopt;
  }
  // Past a century is a typo, and would overflow the instants it is added to.
  if (n > std::int64_t{100} * 366 * 86400 / per) return std::nullopt;
  // The limit was divided by per rather than n multiplied, so this product cannot overflow: for
  // days the largest n is 3162240000 / 86400 = 36600.
  return std::chrono::seconds(n * per);
}

}  // namespace kivaro::timefmt
