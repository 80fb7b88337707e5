#pragma once
// Uuid7: the identifier of every entity the server stores. Held as the 16 UUID bytes (RFC 9562
// byte order); its text form is base62 of the big-endian 128-bit value (alphabet 0-9, A-Z, a-z,
// fewest digits, nil is "0"). Values are copied freely and compare as 128-bit numbers.

#include <fmt/core.h>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vostrel_models::uuid7 {

enum class Uuid7ParseError {
  Empty,             // "UUID7 id must be non-empty base62"
  InvalidCharacter,  // "invalid base62 character in UUID7 id"
  Overflow,          // "base62 value does not fit in 128 bits"
};

// The fixed message of a parse error; it is the error's whole text form.
std::string_view message(Uuid7ParseError error);

class Uuid7 {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil id (all bytes zero). New ids come from generate().
  constexpr Uuid7() = default;
  constexpr explicit Uuid7(const Bytes& bytes) : bytes_(bytes) {}

  // A new version-7 id from the current time: Unix milliseconds in the leading 48 bits, version
  // 7, random remainder. Ids made later in this process compare higher, also within one
  // millisecond. Thread-safe; cannot fail.
  static Uuid7 generate();

  static constexpr Uuid7 nil() { return Uuid7{}; }
  // The id whose 128-bit value is (high << 64) | low.
  static Uuid7 from_u64_pair(std::uint64_t high, std::uint64_t low);

  constexpr const Bytes& bytes() const { return bytes_; }
  constexpr bool is_nil() const { return bytes_ == Bytes{}; }
  std::uint64_t high() const;  // the most significant 64 bits
  std::uint64_t low() const;   // the least significant 64 bits

  // The base62 text: fewest digits, no fill; at most 22 characters.
  std::string to_base62() const;
  // Same as to_base62() (the text form used in messages and logs).
  std::string to_string() const { return to_base62(); }

  // Reads the base62 text: empty → Empty; leading "0"s skipped; more than 22 characters left →
  // Overflow; a character outside the alphabet → InvalidCharacter; a value ≥ 2^128 → Overflow.
  // Hyphenated UUID texts are refused (Overflow).
  static std::expected<Uuid7, Uuid7ParseError> parse_base62(std::string_view text);
  static std::expected<Uuid7, Uuid7ParseError> from_str(std::string_view text) { return parse_base62(text); }

  friend constexpr bool operator==(const Uuid7&, const Uuid7&) = default;
  // Byte order is the order of the 128-bit values.
  friend constexpr std::strong_ordering operator<=>(const Uuid7&, const Uuid7&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace vostrel_models::uuid7

template <>
struct std::hash<vostrel_models::uuid7::Uuid7> {
  std::size_t operator()(const vostrel_models::uuid7::Uuid7& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.high() ^ (id.low() * 0x9e3779b97f4a7c15ULL));
  }
};

// Formats as the base62 text.
template <>
struct fmt::formatter<vostrel_models::uuid7::Uuid7> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const vostrel_models::uuid7::Uuid7& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_base62(), ctx);
  }
};
