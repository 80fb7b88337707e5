#pragma once
// UUIDs: random version 4, time-ordered version 7 (monotonic within the process), and the
// standard texts: hyphenated, 32 hex digits, braced and urn:uuid:.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vostrel_common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};  // RFC 9562 byte order

  bool is_nil() const { return bytes == std::array<std::uint8_t, 16>{}; }
  // The version nibble (4, 7, ...).
  unsigned version() const { return bytes[6] >> 4; }

  std::string to_hyphenated() const;  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case
  std::string to_simple() const;      // 32 lower-case hex digits
  std::string to_braced() const;      // "{" hyphenated "}"
  std::string to_urn() const;         // "urn:uuid:" hyphenated

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;
};

enum class UuidParseError { InvalidLength, InvalidCharacter, InvalidGroups };

std::string_view message(UuidParseError error);

// Reads any of the four standard texts, hex digits in either case. No surrounding white space.
std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text);

// A random version-4 UUID from the operating system's random source. Thread-safe.
Uuid uuid_v4();

// A version-7 UUID: Unix milliseconds in the leading 48 bits, then a 74-bit field that is random
// at each new millisecond and counts up within one, so every id is greater than the one made
// before it in this process (also when the clock steps back). Thread-safe.
Uuid uuid_v7();

// Fills `out` from the operating system's random source (blocking only until it is seeded).
void random_bytes(std::span<std::uint8_t> out);

}  // namespace vostrel_common
