/*
 * Walks UTF-8 text one scalar at a time, with `decode` as the one place that judges whether bytes
 * are well formed. Validation, counting and trimming at the start step forward by the length it
 * returns; trimming at the end tries it at earlier and earlier positions. The trimmed results are
 * views into the caller's text.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace vostrel_common::utf8 {

// The first byte is read without a bounds check, so `pos` must lie inside the text. `out` is not
// written when the result is 0.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  // The test against `left` comes first, so a sequence cut off by the end of the text fails
  // without reading past it.
  const auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
    return i < left && byte(i) >= lo && byte(i) <= hi;
  };
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII. C3 A9 gives 3 << 6 | 0x29, which is
  // U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    out = (char32_t(b0 & 0x1F) << 6) | (byte(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would be
    // a surrogate.
    const std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    out = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0, a second byte below 90 would be an overlong form; after F4, one above 8F would
    // exceed U+10FFFF.
    const std::uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    out = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
          (byte(3) & 0x3F);
    return 4;
  }
  return 0;
}

namespace {

// The start of the scalar that ends at `end` (exclusive), or `end` when the bytes before it are
// not a well-formed scalar.
std::size_t previous_start(std::string_view text, std::size_t end, char32_t& out) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    // The length must match exactly: in "a" followed by a lone 0x80, decoding at "a" gives 1, not
    // 2, so the stray byte is not taken as part of a scalar.
    if (decode(text, start, out) == len) return start;
  }
  return end;
}

}  // namespace

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  char32_t cp = 0;
  while (pos < text.size()) {
    const std::size_t n = decode(text, pos, cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t pos = 0;
  std::size_t count = 0;
  char32_t cp = 0;
  while (pos < text.size()) {
    const std::size_t n = decode(text, pos, cp);
    pos += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  char32_t cp = 0;
  while (pos < text.size()) {
    const std::size_t n = decode(text, pos, cp);
    // `n` is tested first, because `cp` still holds the previous scalar when decoding fails.
    if (n == 0 || !is_white_space(cp)) break;
    pos += n;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  char32_t cp = 0;
  while (end > 0) {
    const std::size_t start = previous_start(text, end, cp);
    if (start == end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace vostrel_common::utf8
