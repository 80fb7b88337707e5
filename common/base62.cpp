/*
 * Converts by repeated division by 62 on the way out and by multiply-and-add on the way in, with
 * the range checked before each step.
 */
#include "common/base62.hpp"

#include <algorithm>

namespace vostrel_common::base62 {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

}  // namespace

std::string encode(u128 value) {
  if (value == 0) return "0";
  std::string out;
  // Remainders come out least significant first, hence the reversal below: 62 yields "0" then "1",
  // returned as "10".
  while (value != 0) {
    out.push_back(kAlphabet[static_cast<std::size_t>(value % 62)]);
    value /= 62;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::expected<u128, Base62Error> decode(std::string_view text) {
  if (text.empty()) return std::unexpected(Base62Error::Empty);
  const std::size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return u128{0};
  const std::string_view digits = text.substr(first);
  if (digits.size() > max_digits) return std::unexpected(Base62Error::Overflow);
  constexpr u128 kMax = ~u128{0};
  u128 value = 0;
  for (const char c : digits) {
    const int d = digit_value(c);
    if (d < 0) return std::unexpected(Base62Error::InvalidCharacter);
    // Tested before multiplying because u128 wraps silently; the division rounds down, so any
    // value that passes keeps value * 62 + d within kMax.
    if (value > (kMax - static_cast<u128>(d)) / 62) return std::unexpected(Base62Error::Overflow);
    value = value * 62 + static_cast<u128>(d);
  }
  return value;
}

}  // namespace vostrel_common::base62
