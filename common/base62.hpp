#pragma once
// Base62 of unsigned 128-bit numbers: alphabet 0-9, A-Z, a-z (values 0 to 61), most significant
// digit first, fewest digits ("0" for zero), no fill. Pure functions.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vostrel_common::base62 {

__extension__ typedef unsigned __int128 u128;

// The longest text of a 128-bit value.
inline constexpr std::size_t max_digits = 22;

enum class Base62Error {
  Empty,             // the empty text
  InvalidCharacter,  // a byte outside the alphabet
  Overflow,          // more than 22 significant digits, or a value of 2^128 or more
};

std::string encode(u128 value);

// Leading "0" characters are skipped first; then more than 22 characters fail with Overflow
// whatever they are, a byte outside the alphabet with InvalidCharacter, a value ≥ 2^128 with
// Overflow.
std::expected<u128, Base62Error> decode(std::string_view text);

}  // namespace vostrel_common::base62
