#pragma once
// UTC timestamps of microsecond precision and their texts: RFC 3339 with "+00:00", the event
// form with milliseconds and "Z", the display form, and an RFC 3339 reader.
// Pure functions; thread-safe.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vostrel_common {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
using NanoTimestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The wall clock this process stamps its records with: the system clock moved by
// VOSTREL_TEST_CLOCK_OFFSET_MS (whole milliseconds, may be negative; read once). That variable is
// for tests only, which run processes whose clocks disagree; it is unset in service.
std::chrono::system_clock::time_point wall_clock_now();

// The current UTC time of wall_clock_now(), truncated to microseconds.
Timestamp now_utc();

// "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]+00:00": as many fraction digits as needed, in
// groups of three (none when the fraction is zero). Microsecond times outside the years 0 to 9999 are clamped
// to them.
std::string to_rfc3339(Timestamp time);
std::string to_rfc3339(NanoTimestamp time);
// The same text, appended to `out`.
void append_rfc3339(std::string& out, Timestamp time);

// "YYYY-MM-DDThh:mm:ss.fffZ": always three fraction digits (truncated to milliseconds).
std::string to_event_time(Timestamp time);

// "YYYY-MM-DD hh:mm:ss[.fff|.ffffff|.fffffffff] UTC", fraction digits as for to_rfc3339.
std::string to_display_time(Timestamp time);
std::string to_display_time(NanoTimestamp time);

enum class TimeParseError {
  Syntax,      // not "YYYY-MM-DD(T|t)hh:mm:ss[.f+](Z|z|±hh:mm)"
  OutOfRange,  // a field outside its range (month 13, day 30 of February, hour 24, second 60, ...)
};

std::string_view message(TimeParseError error);

// Reads an RFC 3339 date-time with any offset and any number of fraction digits (at least one
// after "."); the result is the UTC instant, fraction digits beyond microseconds truncated.
// Leap seconds (second 60) are refused.
std::expected<Timestamp, TimeParseError> parse_rfc3339(std::string_view text);

}  // namespace vostrel_common
