#pragma once
// Small text forms shared across components. Pure functions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vostrel_common {

// A hash of a long text from its length and its first and last 64 bytes (of the whole text when
// shorter): for keys such as statements and tokens, a kilobyte long, which their ends tell apart,
// where hashing every byte cost more than the rest of the lookup. Equality still compares all.
inline std::size_t hash_ends(std::string_view text) {
  constexpr std::size_t kEnd = 64;
  const std::hash<std::string_view> hash;
  if (text.size() <= 2 * kEnd) return hash(text);
  return (hash(text.substr(0, kEnd)) * 31 + hash(text.substr(text.size() - kEnd))) * 31 + text.size();
}

// The text in double quotes with backslash escapes: \" \\ \n \r \t \0, and other control
// characters as \u{1b}. The form in which messages show user-supplied text.
std::string quoted(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string hex_lower(std::string_view bytes);

// The value of a hexadecimal digit in either case, or -1 when `c` is not one.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-encodes every byte except A-Z a-z 0-9 and the bytes in `keep`, with upper-case escapes.
std::string percent_encode(std::string_view text, std::string_view keep);

// Writes `value` (not negative) as exactly `width` decimal digits, zero-padded, at `out`; returns
// the end. For the texts every request writes (time stamps, log lines), without a formatter.
inline char* put_digits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace vostrel_common
