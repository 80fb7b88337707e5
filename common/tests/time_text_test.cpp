/*
 * Checks the text forms of UTC time points in both directions. Fixed times built by `at` go
 * through the three writers and are compared with literal text, and the reader gets texts that
 * must give one known time or one exact error. The last test joins the two, feeding what the
 * writers produce back to the reader.
 */
#include "common/time_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono;
using vostrel_common::NanoTimestamp;
using vostrel_common::parse_rfc3339;
using vostrel_common::TimeParseError;
using vostrel_common::Timestamp;

// Midnight UTC of `day` plus the offset, so a case shows its date and time of day separately.
Timestamp at(year_month_day day, microseconds since_midnight) {
  return Timestamp{sys_days{day}} + since_midnight;
}

TEST(TimeText, WritersUseFractionGroupsOfThree) {
  struct Case {
    Timestamp time;
    std::string rfc3339, display, event;
  };
  const auto day = 2024y / 2 / 29;
  // A zero fraction is left out, otherwise it takes three or six digits: 120 ms gives .120, 1 us
  // gives .000001. The event form has three digits in each case and cuts rather than rounds, so
  // 999999 us gives .999. The 1969 case lies 500 ms before the epoch, where rounding towards zero
  // would land on 1970-01-01.
  const Case cases[] = {
      {at(day, 0us), "2024-02-29T00:00:00+00:00", "2024-02-29 00:00:00 UTC", "2024-02-29T00:00:00.000Z"},
      {at(day, 13h + 5min + 9s + 120ms), "2024-02-29T13:05:09.120+00:00", "2024-02-29 13:05:09.120 UTC",
       "2024-02-29T13:05:09.120Z"},
      {at(day, 23h + 59min + 59s + 999999us), "2024-02-29T23:59:59.999999+00:00",
       "2024-02-29 23:59:59.999999 UTC", "2024-02-29T23:59:59.999Z"},
      {at(day, 1s + 1us), "2024-02-29T00:00:01.000001+00:00", "2024-02-29 00:00:01.000001 UTC",
       "2024-02-29T00:00:01.000Z"},
      {at(1969y / 12 / 31, 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59.500+00:00",
       "1969-12-31 23:59:59.500 UTC", "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vostrel_common::to_rfc3339(c.time), c.rfc3339);
    // The text already there shows that appending keeps what the string held.
    std::string appended = "at ";
    vostrel_common::append_rfc3339(appended, c.time);
    EXPECT_EQ(appended, "at " + c.rfc3339);
    EXPECT_EQ(vostrel_common::to_display_time(c.time), c.display);
    EXPECT_EQ(vostrel_common::to_event_time(c.time), c.event);
  }
  // One nanosecond needs the third group, hence nine digits.
  const NanoTimestamp nanos = NanoTimestamp{sys_days{day}} + 1ns;
  EXPECT_EQ(vostrel_common::to_rfc3339(nanos), "2024-02-29T00:00:00.000000001+00:00");
  EXPECT_EQ(vostrel_common::to_display_time(nanos), "2024-02-29 00:00:00.000000001 UTC");
}

TEST(TimeText, ReaderAcceptsOffsetsAndFractions) {
  const Timestamp expected = at(2024y / 3 / 1, 1h + 2min + 3s + 456789us);
  // Offsets are subtracted, across midnight too: 23:02:03 at -02:00 on 29 February is 01:02:03 on
  // 1 March. Digits past the microsecond are dropped.
  const std::string texts[] = {
      "2024-03-01T01:02:03.456789+00:00", "2024-03-01T01:02:03.456789Z",
      "2024-03-01t01:02:03.456789z",      "2024-03-01T03:32:03.456789+02:30",
      "2024-02-29T23:02:03.456789-02:00", "2024-03-01T01:02:03.456789123456Z",
  };
  for (const auto& text : texts) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  // A short fraction counts from the left: .4 is 400 ms, not 4.
  EXPECT_EQ(parse_rfc3339("2024-03-01T01:02:03.4Z").value(), at(2024y / 3 / 1, 1h + 2min + 3s + 400ms));
  EXPECT_EQ(parse_rfc3339("2024-03-01T01:02:03Z").value(), at(2024y / 3 / 1, 1h + 2min + 3s));
}

TEST(TimeText, ReaderRefusals) {
  struct Case {
    std::string text;
    TimeParseError error;
  };
  // Text of the wrong shape is Syntax; a well-shaped field with an impossible value is OutOfRange,
  // such as 29 February 2023 or second 60.
  const Case cases[] = {
      {"", TimeParseError::Syntax},
      {"2024-03-01", TimeParseError::Syntax},
      {"2024-03-01T01:02:03", TimeParseError::Syntax},  // no offset
      {"2024-03-01 01:02:03Z", TimeParseError::Syntax},
      {"2024-03-01T01:02:03.Z", TimeParseError::Syntax},
      {"2024-03-01T01:02:03+0100", TimeParseError::Syntax},
      {"2024-03-01T01:02:03Z ", TimeParseError::Syntax},
      {"24-03-01T01:02:03Z", TimeParseError::Syntax},
      {"2024-3-01T01:02:03Z", TimeParseError::Syntax},
      {"2023-02-29T01:02:03Z", TimeParseError::OutOfRange},
      {"2024-13-01T01:02:03Z", TimeParseError::OutOfRange},
      {"2024-00-01T01:02:03Z", TimeParseError::OutOfRange},
      {"2024-03-01T24:00:00Z", TimeParseError::OutOfRange},
      {"2024-03-01T01:60:00Z", TimeParseError::OutOfRange},
      {"2024-03-01T01:02:60Z", TimeParseError::OutOfRange},
      {"2024-03-01T01:02:03+24:00", TimeParseError::OutOfRange},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(TimeText, RoundTrips) {
  const Timestamp times[] = {
      at(2026y / 12 / 14, 5h + 21min + 45s + 123456us),
      at(1970y / 1 / 1, 0us),
      at(9999y / 12 / 31, 23h + 59min + 59s + 999999us),
      at(2000y / 2 / 29, 12h + 7ms),
      vostrel_common::now_utc(),
  };
  for (const auto time : times) {
    EXPECT_EQ(parse_rfc3339(vostrel_common::to_rfc3339(time)).value(), time);
    // The event form keeps milliseconds only, so 45.123456 s comes back as 45.123 s.
    EXPECT_EQ(parse_rfc3339(vostrel_common::to_event_time(time)).value(), floor<milliseconds>(time));
  }
}

}  // namespace
