#pragma once
// Checks over header text that run on every request: bearer tokens and forwarded field values
// are hundreds of bytes long.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vostrel_common {

// Whether `text` holds no control character but tab (nothing below 0x20, no 0x7F) and, with
// `ascii_only`, no byte from 0x80 up. Eight bytes at a time.
inline bool no_control_bytes(std::string_view text, bool ascii_only) {
  constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080, low = ~high;
  const std::uint64_t upper = ascii_only ? high : 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // Per byte, in its top bit; the low seven bits of a byte never carry into the next.
    const std::uint64_t low7 = w & low;
    const std::uint64_t seven = ~(((low7 ^ low) & low) + low) & high;  // low seven bits all set
    const std::uint64_t del = seven & ~w;                              // exactly 0x7F
    const std::uint64_t control = ~(low7 + 0x60 * ones) & ~w & high;   // below 0x20
    const std::uint64_t t = w ^ (0x09 * ones);
    const std::uint64_t tab = ~(((t & low) + low) | t) & high;  // exactly 0x09
    if ((w & upper) | del | (control & ~tab)) return false;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F || (ascii_only && c >= 0x80)) return false;
  }
  return true;
}

}  // namespace vostrel_common
