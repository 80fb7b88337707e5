#pragma once
// The protobuf wire runtime under the generated message code (models/proto/messages.hpp).
//
// Every generated message M is a plain struct with one member per field and offers:
//   std::size_t M::encoded_len() const            bytes of the plain encoding, no prefix
//   EncodeStatus m.encode(Buffer&) const          appends the plain encoding
//   EncodeStatus m.encode_length_delimited(Buffer&) const   appends varint length + encoding
//   DecodeResult<M> M::decode(std::span<const std::uint8_t>)          whole input is one message
//   DecodeResult<M> M::decode_length_delimited(std::span<const std::uint8_t>, std::size_t* consumed)
//                                                 one frame at the start; bytes after it are ignored
//   DecodeStatus m.merge_field(number, wire type, Reader&, budget)   one field into the record
//
// The rules are stricter than a stock runtime's: unknown fields are dropped, a decoder refuses
// bad input with a fixed description and a trail of (message, field) pairs, nesting is limited
// to 100 levels, a repeated singular message field is merged and a one-of member replaces the
// previous member only once it has decoded completely.
//
// Messages reachable from a client envelope hold std::string_view members for strings and bytes:
// decoding them copies nothing, so the input must outlive the decoded record. All other
// messages own their strings and bytes (std::string).
//
// Thread safety: the functions are pure; records are plain values.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vostrel_models::proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type);

// The growable output buffer that encoders append to; callers may reuse it (clear() keeps
// its capacity, so steady-state encoding does not allocate).
using Buffer = std::vector<std::uint8_t>;

// A decode failure: the description (one fixed text) and the trail of (message, field) pairs,
// innermost first. Names are static texts of the generated code.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> trail;

  // "failed to decode Protobuf message: Msg.field: Outer.field: <description>".
  std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// An encode failure: the encoded length does not fit into the buffer.
struct EncodeError {
  std::size_t encoded_len = 0;
  std::size_t limit = 0;

  // "encoded length {} exceeds the buffer limit of {} bytes".
  std::string message() const;
  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

using DecodeStatus = std::expected<void, DecodeError>;
template <class M>
using DecodeResult = std::expected<M, DecodeError>;
using EncodeStatus = std::expected<void, EncodeError>;

// The nesting budget a plain decode starts with; a length-delimited frame counts as one level.
inline constexpr int kRecursionLimit = 100;

// A read position over the whole input. Nested messages do not shrink `end`: a field that runs
// past its enclosing length is detected after it was read ("delimited length exceeded").
struct Reader {
  const std::uint8_t* pos = nullptr;
  const std::uint8_t* end = nullptr;

  explicit Reader(std::span<const std::uint8_t> input)
      : pos(input.data()), end(input.data() + input.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
  std::expected<std::uint64_t, DecodeError> read_varint();
};

struct Key {
  std::uint32_t number = 0;
  WireType wire = WireType::Varint;
};

// Reads and checks one field key.
std::expected<Key, DecodeError> read_key(Reader& in);

// Reads the varint length prefix at the start of `input`: the frame's body length and the
// prefix's own size. Fails with "invalid varint" when the prefix is cut off or malformed.
struct FramePrefix {
  std::uint64_t body_len = 0;
  std::size_t prefix_len = 0;
};
std::expected<FramePrefix, DecodeError> read_frame_prefix(std::span<const std::uint8_t> input);

bool is_valid_utf8(std::string_view text);

// The message name of the member a one-of holds ("" when unset); for the subscription envelope
// that is the event-type name of the payload.
template <class... Members>
std::string_view oneof_member_name(const std::variant<std::monostate, Members...>& oneof) {
  return std::visit(
      []<class T>(const T&) -> std::string_view {
        if constexpr (std::is_same_v<T, std::monostate>)
          return {};
        else
          return T::kName;
      },
      oneof);
}

namespace detail {

std::unexpected<DecodeError> error(std::string description);
DecodeStatus wire_mismatch(WireType found, WireType expected);

inline DecodeStatus with_trail(DecodeStatus status, std::string_view message, std::string_view field) {
  if (!status) status.error().trail.emplace_back(message, field);
  return status;
}

// ---- lengths

constexpr std::size_t varint_len(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}
constexpr std::size_t int32_len(std::int32_t value) {
  return varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}
constexpr std::size_t delimited_len(std::size_t body) { return varint_len(body) + body; }
inline std::size_t packed_int32_body_len(const std::vector<std::int32_t>& values) {
  std::size_t n = 0;
  for (std::int32_t v : values) n += int32_len(v);
  return n;
}

// ---- writers: the caller has sized the output from encoded_len(), so they do not check room.

inline std::uint8_t* write_varint(std::uint8_t* p, std::uint64_t value) {
  while (value >= 0x80) {
    *p++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(value);
  return p;
}
inline std::uint8_t* write_int32(std::uint8_t* p, std::int32_t value) {
  return write_varint(p, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}
inline std::uint8_t* write_delimited(std::uint8_t* p, std::string_view bytes) {
  p = write_varint(p, bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}
inline std::uint8_t* write_packed_int32(std::uint8_t* p, const std::vector<std::int32_t>& values) {
  p = write_varint(p, packed_int32_body_len(values));
  for (std::int32_t v : values) p = write_int32(p, v);
  return p;
}

// ---- field merges by kind

DecodeStatus read_delimited(WireType wire, Reader& in, std::string_view& out);

DecodeStatus merge_string(WireType wire, Reader& in, std::string& value);
DecodeStatus merge_string(WireType wire, Reader& in, std::string_view& value);
DecodeStatus merge_string(WireType wire, Reader& in, std::optional<std::string>& value);
DecodeStatus merge_string(WireType wire, Reader& in, std::optional<std::string_view>& value);
DecodeStatus merge_bytes(WireType wire, Reader& in, std::string& value);
DecodeStatus merge_bytes(WireType wire, Reader& in, std::string_view& value);
DecodeStatus merge_repeated_string(WireType wire, Reader& in, std::vector<std::string>& values);
DecodeStatus merge_repeated_string(WireType wire, Reader& in, std::vector<std::string_view>& values);
DecodeStatus merge_uint64(WireType wire, Reader& in, std::uint64_t& value);
DecodeStatus merge_uint32(WireType wire, Reader& in, std::uint32_t& value);
DecodeStatus merge_int32(WireType wire, Reader& in, std::int32_t& value);
DecodeStatus merge_bool(WireType wire, Reader& in, bool& value);
DecodeStatus merge_packed_int32(WireType wire, Reader& in, std::vector<std::int32_t>& values);

DecodeStatus skip_field(std::uint32_t number, WireType wire, Reader& in, int budget);

// Merges fields until `in` reaches `limit` (the end of the enclosing length).
template <class M>
DecodeStatus merge_fields(M& message, Reader& in, const std::uint8_t* limit, int budget) {
  while (in.pos < limit) {
    auto key = read_key(in);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto merged = message.merge_field(key->number, key->wire, in, budget); !merged) return merged;
  }
  if (in.pos != limit) return error("delimited length exceeded");
  return {};
}

// A length-delimited nested message merged into an existing record.
template <class M>
DecodeStatus merge_message_into(WireType wire, Reader& in, int budget, M& message) {
  if (wire != WireType::LengthDelimited) return wire_mismatch(wire, WireType::LengthDelimited);
  if (budget <= 0) return error("recursion limit reached");
  auto len = in.read_varint();
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len > in.remaining()) return error("buffer underflow");
  return merge_fields(message, in, in.pos + *len, budget - 1);
}

template <class M>
DecodeStatus merge_message(WireType wire, Reader& in, int budget, std::optional<M>& field) {
  if (!field) {
    // Create the record only for a well-typed field, as a present-but-failed field is
    // discarded with the whole record anyway.
    if (wire != WireType::LengthDelimited) return wire_mismatch(wire, WireType::LengthDelimited);
    field.emplace();
  }
  return merge_message_into(wire, in, budget, *field);
}

template <class M>
DecodeStatus merge_repeated_message(WireType wire, Reader& in, int budget, std::vector<M>& values) {
  if (wire != WireType::LengthDelimited) return wire_mismatch(wire, WireType::LengthDelimited);
  M element{};
  if (auto merged = merge_message_into(wire, in, budget, element); !merged) return merged;
  values.push_back(std::move(element));
  return {};
}

// One-of member I: merged into the member it already holds, else decoded fresh and swapped in
// once complete (the last member given wins).
template <std::size_t I, class Variant>
DecodeStatus merge_oneof_member(WireType wire, Reader& in, int budget, Variant& oneof) {
  if (oneof.index() == I) return merge_message_into(wire, in, budget, std::get<I>(oneof));
  std::variant_alternative_t<I, Variant> fresh{};
  if (auto merged = merge_message_into(wire, in, budget, fresh); !merged) return merged;
  oneof.template emplace<I>(std::move(fresh));
  return {};
}

template <class M>
EncodeStatus append(const M& message, Buffer& out, bool length_delimited) {
  const std::size_t body = message.encoded_len();
  const std::size_t total = length_delimited ? delimited_len(body) : body;
  if (body > out.max_size() || total > out.max_size() - out.size())
    return std::unexpected(EncodeError{body, out.max_size()});
  const std::size_t start = out.size();
  out.resize(start + total);
  std::uint8_t* p = out.data() + start;
  if (length_delimited) p = write_varint(p, body);
  message.write_to(p);
  return {};
}

template <class M>
DecodeResult<M> decode(std::span<const std::uint8_t> input) {
  M message{};
  Reader in(input);
  if (auto merged = merge_fields(message, in, in.end, kRecursionLimit); !merged)
    return std::unexpected(std::move(merged.error()));
  return message;
}

template <class M>
DecodeResult<M> decode_length_delimited(std::span<const std::uint8_t> input, std::size_t* consumed) {
  M message{};
  Reader in(input);
  if (auto merged = merge_message_into(WireType::LengthDelimited, in, kRecursionLimit, message); !merged)
    return std::unexpected(std::move(merged.error()));
  if (consumed) *consumed = static_cast<std::size_t>(in.pos - input.data());
  return message;
}

}  // namespace detail
}  // namespace vostrel_models::proto
