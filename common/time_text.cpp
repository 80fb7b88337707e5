/*
 * Converts between UTC time points and text. For writing, a time is split into a calendar date and
 * a time of day, the fields are put as digits into a stack buffer, and the result is copied to a
 * string with the suffix of the wanted form. Reading goes the other way: fixed positions first,
 * then the optional fraction and the offset, then range checks, and last the shift to UTC. The
 * current time comes from the system clock plus an offset that is fixed at first use.
 */
#include "common/time_text.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string_view>

namespace vostrel_common {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The bounds of what a four-digit year can show; kMax is the last microsecond of the year 9999.
constexpr Timestamp kMin = std::chrono::sys_days{std::chrono::year{0} / 1 / 1};
constexpr Timestamp kMax =
    std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + days{1} - std::chrono::microseconds{1};

// A time taken apart into its UTC date and the time since that day's midnight, which is never
// negative.
struct Parts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<nanoseconds> clock;
};

// Nanosecond times span only the years 1677 to 2262, so they need no clamping.
Parts split(NanoTimestamp time) {
  // floor rounds towards the past, also before 1970: one nanosecond before the epoch gives
  // 1969-12-31 and 23:59:59.999999999. Truncation would give 1970-01-01 and a negative clock.
  const auto day = floor<days>(time);
  return Parts{std::chrono::year_month_day{day}, std::chrono::hh_mm_ss<nanoseconds>{time - day}};
}

Parts split(Timestamp time) {
  // Clamped first, because the year is written with exactly four digits. Only the part within the
  // day is turned into nanoseconds; the whole time in nanoseconds would overflow 64 bits for years
  // far from 1970.
  time = std::clamp(time, kMin, kMax);
  const auto day = floor<days>(time);
  return Parts{std::chrono::year_month_day{day}, std::chrono::hh_mm_ss<nanoseconds>{nanoseconds{time - day}}};
}

// The texts are written digit by digit into a stack buffer and copied out once: every time
// stamp of every answer and event comes through here.
// "", ".fff", ".ffffff" or ".fffffffff": the fewest groups of three that hold the fraction.
char* put_fraction(char* out, nanoseconds subsecond) {
  // 120'000'000 ns gives ".120", 5'000 ns gives ".000005" and 1'500 ns gives ".000001500".
  const auto ns = subsecond.count();
  if (ns == 0) return out;
  *out++ = '.';
  if (ns % 1'000'000 == 0) return put_digits(out, ns / 1'000'000, 3);
  if (ns % 1'000 == 0) return put_digits(out, ns / 1'000, 6);
  return put_digits(out, ns, 9);
}

// "YYYY-MM-DD" `separator` "hh:mm:ss" (years 0 to 9999).
char* put_date_and_clock(char* out, const Parts& p, char separator) {
  out = put_digits(out, static_cast<int>(p.date.year()), 4);
  *out++ = '-';
  out = put_digits(out, static_cast<unsigned>(p.date.month()), 2);
  *out++ = '-';
  out = put_digits(out, static_cast<unsigned>(p.date.day()), 2);
  *out++ = separator;
  out = put_digits(out, p.clock.hours().count(), 2);
  *out++ = ':';
  out = put_digits(out, p.clock.minutes().count(), 2);
  *out++ = ':';
  return put_digits(out, p.clock.seconds().count(), 2);
}

// The date and clock, the fraction, then `suffix`, appended to `out`.
void append_stamp(std::string& out, const Parts& p, char separator, std::string_view suffix) {
  // The longest text here is 29 characters: 19 for date and clock, then a point and nine digits.
  // It has no terminating zero, so its length comes from `end`.
  char text[48];
  char* end = put_fraction(put_date_and_clock(text, p, separator), p.clock.subseconds());
  out.reserve(out.size() + static_cast<std::size_t>(end - text) + suffix.size());
  out.append(text, end);
  out += suffix;
}

std::string stamp(const Parts& p, char separator, std::string_view suffix) {
  std::string out;
  append_stamp(out, p, separator, suffix);
  return out;
}

// Reads exactly `count` decimal digits at `pos`, with no sign or space allowed. The length is
// checked before any character is read, and `out` is left as it was on failure.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::chrono::system_clock::time_point wall_clock_now() {
  // Initialised once, even when several threads call first together; later changes to the variable
  // have no effect. If it is unset or does not start with a number, `ms` stays 0.
  static const std::chrono::milliseconds offset = [] {
    const char* text = std::getenv("VOSTREL_TEST_CLOCK_OFFSET_MS");
    long long ms = 0;
    if (text) std::from_chars(text, text + std::strlen(text), ms);
    return std::chrono::milliseconds(ms);
  }();
  return std::chrono::system_clock::now() + offset;
}

Timestamp now_utc() { return std::chrono::floor<std::chrono::microseconds>(wall_clock_now()); }

std::string to_rfc3339(NanoTimestamp time) {
  const Parts p = split(time);
  return stamp(p, 'T', "+00:00");
}

std::string to_rfc3339(Timestamp time) {
  const Parts p = split(time);
  return stamp(p, 'T', "+00:00");
}

void append_rfc3339(std::string& out, Timestamp time) { append_stamp(out, split(time), 'T', "+00:00"); }

std::string to_event_time(Timestamp time) {
  const Parts p = split(time);
  // The text always takes 24 characters: 19 for date and clock, the point, three digits and the Z.
  char text[32];
  char* end = put_date_and_clock(text, p, 'T');
  *end++ = '.';
  // Integer division cuts the fraction and never rounds up, so 999'999 microseconds give 999 and
  // cannot carry into the next second.
  end = put_digits(end, p.clock.subseconds().count() / 1'000'000, 3);
  *end++ = 'Z';
  return std::string(text, end);
}

std::string to_display_time(NanoTimestamp time) {
  const Parts p = split(time);
  return stamp(p, ' ', " UTC");
}

std::string to_display_time(Timestamp time) {
  const Parts p = split(time);
  return stamp(p, ' ', " UTC");
}

std::string_view message(TimeParseError error) {
  switch (error) {
    case TimeParseError::Syntax:
      return "invalid RFC 3339 date-time";
    case TimeParseError::OutOfRange:
      return "RFC 3339 date-time field out of range";
  }
  return "invalid RFC 3339 date-time";
}

std::expected<Timestamp, TimeParseError> parse_rfc3339(std::string_view text) {
  using Err = std::unexpected<TimeParseError>;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the length test stands before the first direct index, text[4], and covers
  // all those up to text[16]. A shorter text ends the condition there as a syntax error.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return Err(TimeParseError::Syntax);
  }
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first fraction digit is worth 100'000 microseconds, so ".25" adds 200'000 and 50'000.
    // After six digits the scale is 0, and further digits are read but add nothing.
    std::int64_t scale = 100'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Err(TimeParseError::Syntax);
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    // The length is tested before text[pos + 3] is read; `digits` checks its own bounds for the
    // hours and minutes.
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om)) {
      return Err(TimeParseError::Syntax);
    }
    if (oh > 23 || om > 59) return Err(TimeParseError::OutOfRange);
    offset_minutes = sign * (oh * 60 + om);
    pos += 6;
  } else {
    return Err(TimeParseError::Syntax);
  }
  if (pos != text.size()) return Err(TimeParseError::Syntax);

  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // These ranges are checked only once the whole text has been read, so month 13 followed by stray
  // characters is reported as Syntax. ok() knows the month lengths and leap years.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return Err(TimeParseError::OutOfRange);
  }
  const auto local = std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                     seconds{second} + std::chrono::microseconds{micros};
  // The offset is taken away to reach UTC: 12:00+02:00 becomes 10:00. The result is not clamped,
  // so 0000-01-01T00:00:00+01:00 falls in the year before 0.
  return Timestamp{local - std::chrono::minutes{offset_minutes}};
}

}  // namespace vostrel_common
