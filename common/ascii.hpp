#pragma once
// Checks over header text that run on every request: bearer tokens and forwarded field values
// are hundreds of bytes long.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vostrel_common {

// A byte of an HTTP token (a method, a field name): letters, digits and !#$%&'*+-.^_`|~.
inline constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> token{};
  for (int c = '0'; c <= '9'; ++c) token[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) token[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) token[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) token[static_cast<unsigned char>(c)] = true;
  return token;
}();

inline bool is_token_char(char c) { return kTokenBytes[static_cast<unsigned char>(c)]; }

// A whole token: not empty, every byte a token byte.
inline bool is_token(std::string_view text) {
  bool ok = !text.empty();
  for (unsigned char c : text) ok &= kTokenBytes[c];
  return ok;
}

// Whether `text` holds no control character but tab (nothing below 0x20, no 0x7F) and, with
// `ascii_only`, no byte from 0x80 up. Sixteen bytes at a time (the last sixteen overlapping those
// before them), a byte at a time in text shorter than that.
inline bool no_control_bytes(std::string_view text, bool ascii_only) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n < 16) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7F || (ascii_only && c >= 0x80)) return false;
    }
    return true;
  }
  const Bytes high = ascii_only ? Bytes{} + 0x80 : Bytes{};
  // Non-zero lanes where a byte is refused.
  const auto refused = [&](std::size_t at) {
    Bytes v;
    std::memcpy(&v, p + at, 16);
    const Bytes bad = reinterpret_cast<Bytes>(((v < 0x20) & (v != 0x09)) | (v == 0x7F)) | (v & high);
    std::uint64_t halves[2];
    std::memcpy(halves, &bad, 16);
    return (halves[0] | halves[1]) != 0;
  };
  for (std::size_t i = 0; i + 16 <= n; i += 16)
    if (refused(i)) return false;
  return !refused(n - 16);
}

}  // namespace vostrel_common
