#pragma once
// Strict Base64 (RFC 4648 section 4, padded) and Base64url (section 5, unpadded). The readers
// refuse white space, misplaced or missing padding, and non-zero bits after the last byte, so
// each byte string has exactly one accepted text. Pure functions.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vostrel_common::base64 {

enum class Base64Error {
  InvalidCharacter,  // a byte outside the alphabet, or "=" where none may stand
  InvalidLength,     // a length no encoding has
  NonCanonical,      // bits after the last byte are not zero
};

std::string_view message(Base64Error error);

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four.
std::string encode(std::span<const std::uint8_t> data);
std::string encode(std::string_view data);
// URL alphabet ("-", "_"), no padding.
std::string encode_url(std::span<const std::uint8_t> data);
std::string encode_url(std::string_view data);

// Decoded bytes; the reader of encode's texts (padding required).
std::expected<std::string, Base64Error> decode(std::string_view text);
// Decoded bytes; the reader of encode_url's texts ("=" refused).
std::expected<std::string, Base64Error> decode_url(std::string_view text);

}  // namespace vostrel_common::base64
