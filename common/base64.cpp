/*
 * Turns bytes into base64 text and back, with one encoder and one decoder shared by the standard
 * and URL variants. The public functions choose the alphabet and whether padding is written;
 * decode strips the padding first, so the shared decoder sees none in valid text. Both directions
 * regroup bits: three bytes become four characters of six bits each.
 */
#include "common/base64.hpp"

namespace vostrel_common::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view alphabet, const std::uint8_t* data, std::size_t size, bool pad) {
  std::string out;
  // Rounds up to whole groups of four, so 4 bytes reserve 8 characters; unpadded output may use
  // fewer.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = size - i;
  // The missing low bits are filled with zeros, which decode_unpadded later insists on: the byte
  // 0x41 gives digits 16 and 16, "QQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

int value_in(std::string_view alphabet, char c) {
  const std::size_t pos = alphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Decodes unpadded text (length mod 4 is 0, 2 or 3).
std::expected<std::string, Base64Error> decode_unpadded(std::string_view alphabet, std::string_view text) {
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(Base64Error::InvalidLength);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value_in(alphabet, c);
    if (v < 0) return std::unexpected(Base64Error::InvalidCharacter);
    // Bits already written out stay in the upper part and eventually shift off the top; only the
    // lowest `count` bits are still pending.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // Two trailing characters leave 4 pending bits and three leave 2. "QQ" passes, while "QR" would
  // give the same byte 0x41 but leaves 0001 and is refused.
  if ((bits & ((1u << count) - 1)) != 0) return std::unexpected(Base64Error::NonCanonical);
  return out;
}

}  // namespace

std::string_view message(Base64Error error) {
  switch (error) {
    case Base64Error::InvalidCharacter:
      return "invalid base64 character";
    case Base64Error::InvalidLength:
      return "invalid base64 length";
    case Base64Error::NonCanonical:
      return "non-canonical base64 encoding";
  }
  return "invalid base64";
}

std::string encode(std::span<const std::uint8_t> data) {
  return encode_with(kStandard, data.data(), data.size(), true);
}
std::string encode(std::string_view data) {
  return encode_with(kStandard, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), true);
}
std::string encode_url(std::span<const std::uint8_t> data) {
  return encode_with(kUrl, data.data(), data.size(), false);
}
std::string encode_url(std::string_view data) {
  return encode_with(kUrl, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), false);
}

std::expected<std::string, Base64Error> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error::InvalidLength);
  std::size_t padding = 0;
  // At most two "=" are removed. Any other stays in the text and fails as InvalidCharacter, since
  // neither alphabet contains it.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  return decode_unpadded(kStandard, text.substr(0, text.size() - padding));
}

std::expected<std::string, Base64Error> decode_url(std::string_view text) {
  return decode_unpadded(kUrl, text);
}

}  // namespace vostrel_common::base64
