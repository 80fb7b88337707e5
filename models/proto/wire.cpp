/*
 * Decodes the protobuf wire format: varints, field keys and length prefixes at the bottom, then a
 * merge function per field kind and a skipper that steps over a field without storing it. They
 * share a Reader whose position moves forward as bytes are consumed, and a failure comes back as a
 * DecodeError with the position left where reading stopped. The caller reads a key first and
 * passes its wire type on; a merge function checks that type before it consumes input. String and
 * bytes merges take a view of the input, then copy it or keep the view, depending on the target
 * type.
 */
#include "models/proto/wire.hpp"

#include <string>

namespace vostrel_models::proto {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

// The trail is printed in stored order, innermost pair first, because with_trail appends while the
// error travels outwards. With an empty trail the description follows the prefix directly.
std::string DecodeError::message() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message_name, field_name] : trail) {
    text.append(message_name);
    text.push_back('.');
    text.append(field_name);
    text.append(": ");
  }
  text.append(description);
  return text;
}

std::string EncodeError::message() const {
  return "encoded length " + std::to_string(encoded_len) + " exceeds the buffer limit of " +
         std::to_string(limit) + " bytes";
}

// Each byte carries seven bits, lowest group first, and a set top bit means more follow. Bytes AC
// 02 give 0x2C + (2 << 7) = 44 + 256 = 300. Padded forms are accepted, so 80 00 reads as 0.
std::expected<std::uint64_t, DecodeError> Reader::read_varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos == end) return detail::error("invalid varint");
    const std::uint8_t byte = *pos++;
    // The tenth byte holds bit 63 alone; anything more would not fit 64 bits.
    if (i == 9 && byte > 1) return detail::error("invalid varint");
    // The cast must come before the shift, which reaches 63 on the tenth byte and would overflow
    // an int.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) return value;
  }
  return detail::error("invalid varint");
}

std::expected<Key, DecodeError> read_key(Reader& in) {
  auto key = in.read_varint();
  if (!key) return std::unexpected(std::move(key.error()));
  // Checked before the casts below so that they lose no bits; the largest field number that passes
  // is 0xFFFFFFFF >> 3 = 536870911.
  if (*key > 0xFFFFFFFFull) return detail::error("invalid key value: " + std::to_string(*key));
  // The low three bits are the wire type and the rest is the field number: key 0x12 (18) gives
  // type 2, LengthDelimited, and number 2.
  const auto wire = static_cast<std::uint32_t>(*key & 7);
  if (wire > 5) return detail::error("invalid wire type value: " + std::to_string(wire));
  const auto number = static_cast<std::uint32_t>(*key >> 3);
  if (number == 0) return detail::error("invalid tag value: 0");
  return Key{number, static_cast<WireType>(wire)};
}

// Only the prefix is read; whether body_len bytes really follow is left to the caller. For a
// 300-byte body the prefix_len is 2, so the whole frame takes 302 bytes.
std::expected<FramePrefix, DecodeError> read_frame_prefix(std::span<const std::uint8_t> input) {
  Reader in(input);
  auto len = in.read_varint();
  if (!len) return std::unexpected(std::move(len.error()));
  return FramePrefix{*len, static_cast<std::size_t>(in.pos - input.data())};
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // ASCII runs dominate; check eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      // memcpy because p may be unaligned. Byte order does not matter, as the mask tests the same
      // bit in each byte.
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ull) break;
      p += 8;
    }
    // The eight-byte loop can stop exactly at the end, where reading *p would run past the text.
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // Lead bytes C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes,
    // so they all fall through to the rejection.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must precede the reads of p[1] and beyond; a character cut off at the end of the text is
    // invalid.
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

namespace detail {

// Starts with an empty trail. Returning std::unexpected lets functions with different success
// types return the same error.
std::unexpected<DecodeError> error(std::string description) {
  return std::unexpected(DecodeError{std::move(description), {}});
}

DecodeStatus wire_mismatch(WireType found, WireType expected) {
  std::string text = "invalid wire type: ";
  text.append(wire_type_name(found));
  text.append(" (expected ");
  text.append(wire_type_name(expected));
  text.push_back(')');
  return error(std::move(text));
}

DecodeStatus read_delimited(WireType wire, Reader& in, std::string_view& out) {
  if (wire != WireType::LengthDelimited) return wire_mismatch(wire, WireType::LengthDelimited);
  auto len = in.read_varint();
  if (!len) return std::unexpected(std::move(len.error()));
  // Compared before the length is narrowed or added to the position, so a huge length cannot move
  // the pointer past the input.
  if (*len > in.remaining()) return error("buffer underflow");
  out = std::string_view(reinterpret_cast<const char*>(in.pos), static_cast<std::size_t>(*len));
  in.pos += *len;
  return {};
}

namespace {

constexpr std::string_view kNotUtf8 = "invalid string value: data is not UTF-8 encoded";

// When the UTF-8 check fails, `out` is already set and the position already advanced, so callers
// pass a local view and store it only on success.
DecodeStatus read_text(WireType wire, Reader& in, std::string_view& out) {
  if (auto read = read_delimited(wire, in, out); !read) return read;
  if (!is_valid_utf8(out)) return error(std::string(kNotUtf8));
  return {};
}

}  // namespace

// A later occurrence replaces the earlier value. Any failure, even a wrong wire type, leaves the
// value empty.
DecodeStatus merge_string(WireType wire, Reader& in, std::string& value) {
  std::string_view text;
  if (auto read = read_text(wire, in, text); !read) {
    value.clear();
    return read;
  }
  value.assign(text);
  return {};
}

DecodeStatus merge_string(WireType wire, Reader& in, std::string_view& value) {
  std::string_view text;
  if (auto read = read_text(wire, in, text); !read) {
    value = {};
    return read;
  }
  value = text;
  return {};
}

// On failure a value already present becomes an empty string, while an unset one stays unset.
DecodeStatus merge_string(WireType wire, Reader& in, std::optional<std::string>& value) {
  std::string_view text;
  if (auto read = read_text(wire, in, text); !read) {
    if (value) value->clear();
    return read;
  }
  if (value)
    value->assign(text);
  else
    value.emplace(text);
  return {};
}

DecodeStatus merge_string(WireType wire, Reader& in, std::optional<std::string_view>& value) {
  std::string_view text;
  if (auto read = read_text(wire, in, text); !read) {
    if (value) value = std::string_view{};
    return read;
  }
  value = text;
  return {};
}

// Unlike merge_string, this does no UTF-8 check and keeps the previous value on failure.
DecodeStatus merge_bytes(WireType wire, Reader& in, std::string& value) {
  std::string_view bytes;
  if (auto read = read_delimited(wire, in, bytes); !read) return read;
  value.assign(bytes);
  return {};
}

// Can read straight into the field because read_delimited writes its output only on success.
DecodeStatus merge_bytes(WireType wire, Reader& in, std::string_view& value) {
  return read_delimited(wire, in, value);
}

DecodeStatus merge_repeated_string(WireType wire, Reader& in, std::vector<std::string>& values) {
  std::string_view text;
  if (auto read = read_text(wire, in, text); !read) return read;
  values.emplace_back(text);
  return {};
}

DecodeStatus merge_repeated_string(WireType wire, Reader& in, std::vector<std::string_view>& values) {
  std::string_view text;
  if (auto read = read_text(wire, in, text); !read) return read;
  values.push_back(text);
  return {};
}

namespace {

std::expected<std::uint64_t, DecodeError> read_varint_field(WireType wire, Reader& in) {
  if (wire != WireType::Varint) return std::unexpected(wire_mismatch(wire, WireType::Varint).error());
  return in.read_varint();
}

}  // namespace

DecodeStatus merge_uint64(WireType wire, Reader& in, std::uint64_t& value) {
  auto v = read_varint_field(wire, in);
  if (!v) return std::unexpected(std::move(v.error()));
  value = *v;
  return {};
}

DecodeStatus merge_uint32(WireType wire, Reader& in, std::uint32_t& value) {
  auto v = read_varint_field(wire, in);
  if (!v) return std::unexpected(std::move(v.error()));
  // Keeps the low 32 bits, so 4294967301 (2^32 + 5) is stored as 5 and not refused.
  value = static_cast<std::uint32_t>(*v);
  return {};
}

DecodeStatus merge_int32(WireType wire, Reader& in, std::int32_t& value) {
  auto v = read_varint_field(wire, in);
  if (!v) return std::unexpected(std::move(v.error()));
  // Negative numbers are written sign-extended to 64 bits; the low half restores them, so
  // 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFF and then -1.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  return {};
}

DecodeStatus merge_bool(WireType wire, Reader& in, bool& value) {
  auto v = read_varint_field(wire, in);
  if (!v) return std::unexpected(std::move(v.error()));
  value = *v != 0;
  return {};
}

// Accepts both the packed form and a single unpacked varint, appending in either case. If a packed
// run fails midway, the elements read before the failure stay in the vector.
DecodeStatus merge_packed_int32(WireType wire, Reader& in, std::vector<std::int32_t>& values) {
  if (wire == WireType::LengthDelimited) {
    auto len = in.read_varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > in.remaining()) return error("buffer underflow");
    const std::uint8_t* limit = in.pos + *len;
    while (in.pos < limit) {
      auto v = in.read_varint();
      if (!v) return std::unexpected(std::move(v.error()));
      values.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
    }
    // read_varint stops only at the end of the whole input, so the last element may cross the
    // limit. With length 1 and bytes 96 01 it reads 150 and ends one byte too far.
    if (in.pos != limit) return error("delimited length exceeded");
    return {};
  }
  std::int32_t value = 0;
  if (auto merged = merge_int32(wire, in, value); !merged) return merged;
  values.push_back(value);
  return {};
}

// The field number matters only for groups, whose end key must repeat it. The budget bounds
// recursion: with a budget of 1 an empty group passes, but a field inside it fails.
DecodeStatus skip_field(std::uint32_t number, WireType wire, Reader& in, int budget) {
  if (budget <= 0) return error("recursion limit reached");
  switch (wire) {
    case WireType::Varint: {
      auto v = in.read_varint();
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case WireType::SixtyFourBit:
    case WireType::ThirtyTwoBit: {
      const std::size_t n = wire == WireType::SixtyFourBit ? 8 : 4;
      if (n > in.remaining()) return error("buffer underflow");
      in.pos += n;
      return {};
    }
    case WireType::LengthDelimited: {
      auto len = in.read_varint();
      if (!len) return std::unexpected(std::move(len.error()));
      if (*len > in.remaining()) return error("buffer underflow");
      in.pos += *len;
      return {};
    }
    case WireType::StartGroup:
      for (;;) {
        auto key = read_key(in);
        if (!key) return std::unexpected(std::move(key.error()));
        // The matching end key is consumed here, so the EndGroup case below is reached only when
        // no group is open at this level.
        if (key->wire == WireType::EndGroup) {
          if (key->number != number) return error("unexpected end group tag");
          return {};
        }
        // The budget drops per nesting level, not per field, so siblings in a group all get the
        // same amount.
        if (auto skipped = skip_field(key->number, key->wire, in, budget - 1); !skipped) return skipped;
      }
    case WireType::EndGroup:
      return error("unexpected end group tag");
  }
  return error("invalid wire type value: " + std::to_string(static_cast<int>(wire)));
}

}  // namespace detail
}  // namespace vostrel_models::proto
