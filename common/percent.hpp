#pragma once
// Percent-decoding of URL components. Pure functions.

#include <expected>
#include <string>
#include <string_view>

namespace vostrel_common {

enum class PercentDecodeError {
  InvalidEscape,  // "%" not followed by two hex digits
};

std::string_view message(PercentDecodeError error);

// Replaces every "%XY" by the byte 0xXY (hex digits in either case). A "+" becomes a space only
// when `plus_as_space` (query strings of HTML forms). The result is bytes: callers that need
// text check it with utf8::is_valid.
std::expected<std::string, PercentDecodeError> percent_decode(std::string_view text,
                                                              bool plus_as_space = false);

// The lenient reading of a path segment: a "%" not followed by two hex digits stays as it is, and
// "+" is not a space. Never fails.
std::string percent_decode_lenient(std::string_view text);

}  // namespace vostrel_common
