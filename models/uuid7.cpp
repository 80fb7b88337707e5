/*
 * Converts ids between their 16 bytes, a 128-bit number and base62 text. The number is the middle
 * step: writing and parsing text, building from two halves and reading them back all pass through
 * it.
 */
#include "models/uuid7.hpp"

#include "common/base62.hpp"
#include "common/uuid.hpp"

namespace vostrel_models::uuid7 {
namespace {

using vostrel_common::base62::u128;

// The first byte ends up most significant, which keeps byte order and numeric order the same.
u128 to_u128(const Uuid7::Bytes& bytes) {
  u128 value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

Uuid7 from_u128(u128 value) {
  Uuid7::Bytes bytes{};
  // Fills from the last byte backwards. Testing before the decrement ends the loop after index 0
  // without the unsigned index wrapping inside it.
  for (std::size_t i = 16; i-- > 0;) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return Uuid7{bytes};
}

}  // namespace

std::string_view message(Uuid7ParseError error) {
  switch (error) {
    case Uuid7ParseError::Empty:
      return "UUID7 id must be non-empty base62";
    case Uuid7ParseError::InvalidCharacter:
      return "invalid base62 character in UUID7 id";
    case Uuid7ParseError::Overflow:
      return "base62 value does not fit in 128 bits";
  }
  return "invalid UUID7 id";
}

Uuid7 Uuid7::generate() { return Uuid7{vostrel_common::uuid_v7().bytes}; }

Uuid7 Uuid7::from_u64_pair(std::uint64_t high, std::uint64_t low) {
  // The cast must come before the shift, as shifting a 64-bit value by 64 is undefined.
  return from_u128((static_cast<u128>(high) << 64) | low);
}

std::uint64_t Uuid7::high() const { return static_cast<std::uint64_t>(to_u128(bytes_) >> 64); }
std::uint64_t Uuid7::low() const { return static_cast<std::uint64_t>(to_u128(bytes_)); }

std::string Uuid7::to_base62() const { return vostrel_common::base62::encode(to_u128(bytes_)); }

std::expected<Uuid7, Uuid7ParseError> Uuid7::parse_base62(std::string_view text) {
  using vostrel_common::base62::Base62Error;
  const auto value = vostrel_common::base62::decode(text);
  if (!value) {
    // Each case returns, because *value below may be read only after a successful decode. A new
    // Base62Error needs its own case here.
    switch (value.error()) {
      case Base62Error::Empty:
        return std::unexpected(Uuid7ParseError::Empty);
      case Base62Error::InvalidCharacter:
        return std::unexpected(Uuid7ParseError::InvalidCharacter);
      case Base62Error::Overflow:
        return std::unexpected(Uuid7ParseError::Overflow);
    }
  }
  return from_u128(*value);
}

}  // namespace vostrel_models::uuid7
