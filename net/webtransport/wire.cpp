/*
 * Converts between byte sequences and the integers, frames, capsules, settings and error codes of
 * HTTP/3 and WebTransport. Everything rests on the variable-length integer pair: the parsers read
 * type and length through it, and the encoders build the body first because its length has to be
 * written ahead of it. Parsed frames and capsules point into the caller's buffer, while settings
 * and close reasons are copied out. No state is kept between calls, so after an incomplete result
 * the caller parses again from the start of the frame with more bytes.
 */
#include "net/webtransport/wire.hpp"

#include <algorithm>
#include <unordered_set>

namespace vostrel_net::webtransport::wire {

namespace {
// The images of WebTransport codes 0 and 0xffffffff, both inclusive.
constexpr std::uint64_t wt_error_first = 0x52e4a40fa8dbULL;
constexpr std::uint64_t wt_error_last = 0x52e5ac983162ULL;

// T must be an aggregate of type, payload and size, in that order.
template <class T>
std::expected<T, ParseError> parse_tlv(Bytes in, std::size_t max_payload) {
  auto type = read_varint(in);
  if (!type) return std::unexpected(ParseError::incomplete);
  auto length = read_varint(in.subspan(type->size));
  if (!length) return std::unexpected(ParseError::incomplete);
  // Has to come before the completeness check below, or an oversized element would be reported as
  // merely incomplete.
  if (length->value > max_payload) return std::unexpected(ParseError::too_large);
  std::size_t header = type->size + length->size;
  // The subtraction cannot wrap, since both integers were read in full from the input and the
  // header fits in it.
  if (in.size() - header < length->value) return std::unexpected(ParseError::incomplete);
  return T{type->value, in.subspan(header, length->value), header + length->value};
}
}  // namespace

// Two bits of the first byte hold the length, which leaves 6, 14, 30 or 62 bits for the value.
std::size_t varint_size(std::uint64_t value) {
  if (value < 64) return 1;
  if (value < 16384) return 2;
  if (value < 1073741824) return 4;
  return 8;
}

std::size_t write_varint(std::uint8_t* out, std::uint64_t value) {
  std::size_t n = varint_size(value);
  // Indexed by the byte count; the entries for lengths other than 1, 2, 4 and 8 are fillers. The
  // marker is ORed over the top two bits, so a value of 2^62 or more would be corrupted.
  static constexpr std::uint8_t prefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
  out[0] |= prefix[n];
  return n;
}

void append_varint(std::string& out, std::uint64_t value) {
  std::uint8_t buf[8];
  std::size_t n = write_varint(buf, value);
  out.append(reinterpret_cast<const char*>(buf), n);
}

std::optional<Varint> read_varint(Bytes in) {
  if (in.empty()) return std::nullopt;
  // The top two bits 0, 1, 2, 3 mean 1, 2, 4, 8 bytes. For 7b bd they are 1, so two bytes are
  // read: 0x3b shifted up by 8, plus 0xbd, is 15293.
  std::size_t n = std::size_t{1} << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return Varint{v, n};
}

std::expected<Frame, ParseError> parse_frame(Bytes in, std::size_t max_payload) {
  return parse_tlv<Frame>(in, max_payload);
}

std::expected<Capsule, ParseError> parse_capsule(Bytes in, std::size_t max_payload) {
  return parse_tlv<Capsule>(in, max_payload);
}

std::expected<SettingsList, ParseError> parse_settings(Bytes payload) {
  SettingsList out;
  std::unordered_set<std::uint64_t> seen;
  while (!payload.empty()) {
    auto id = read_varint(payload);
    if (!id) return std::unexpected(ParseError::malformed);
    auto value = read_varint(payload.subspan(id->size));
    if (!value) return std::unexpected(ParseError::malformed);
    if (id->value >= 0x02 && id->value <= 0x05) return std::unexpected(ParseError::malformed);
    // The set just detects repeats; the result keeps the order received, including identifiers
    // unknown to this code.
    if (!seen.insert(id->value).second) return std::unexpected(ParseError::malformed);
    out.emplace_back(id->value, value->value);
    payload = payload.subspan(id->size + value->size);
  }
  return out;
}

std::string encode_settings_frame(const SettingsList& settings) {
  std::string body;
  for (const auto& [id, value] : settings) {
    append_varint(body, id);
    append_varint(body, value);
  }
  std::string out;
  append_varint(out, frame_settings);
  append_varint(out, body.size());
  out += body;
  return out;
}

std::expected<CloseSession, ParseError> parse_close_session(Bytes payload) {
  if (payload.size() < 4) return std::unexpected(ParseError::malformed);
  if (payload.size() - 4 > max_close_reason) return std::unexpected(ParseError::malformed);
  // Each byte is widened before shifting, because a plain byte promotes to signed int and 0x80 or
  // more would not fit after a shift by 24.
  std::uint32_t code = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                       (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
  return CloseSession{code, std::string(payload.begin() + 4, payload.end())};
}

std::string encode_close_session_data_frame(std::uint32_t code, std::string_view reason) {
  reason = reason.substr(0, max_close_reason);
  std::string capsule;
  append_varint(capsule, capsule_close_session);
  // The reason must be cut before this length is computed. For "bye" the capsule length is 7, the
  // capsule 10 bytes with its header, and the DATA frame 12.
  append_varint(capsule, 4 + reason.size());
  for (int shift = 24; shift >= 0; shift -= 8) capsule.push_back(static_cast<char>(code >> shift));
  capsule += reason;
  std::string out;
  append_varint(out, frame_data);
  append_varint(out, capsule.size());
  out += capsule;
  return out;
}

std::string encode_goaway_frame(std::uint64_t id) {
  std::string out;
  append_varint(out, frame_goaway);
  // The payload is just the identifier, so the frame length is that integer's own encoded size.
  append_varint(out, varint_size(id));
  append_varint(out, id);
  return out;
}

std::uint64_t webtransport_code_to_h3(std::uint32_t code) {
  // One place is skipped after every 30 codes; the sum is done in 64 bits, so the largest code
  // does not wrap.
  return wt_error_first + code + code / 0x1e;
}

std::optional<std::uint32_t> h3_to_webtransport_code(std::uint64_t code) {
  if (code < wt_error_first || code > wt_error_last) return std::nullopt;
  // Must precede the inversion: offset 30 would otherwise come out as code 30, which belongs to
  // offset 31.
  if ((code - 0x21) % 0x1f == 0) return std::nullopt;  // GREASE
  std::uint64_t shifted = code - wt_error_first;
  // Takes out one place per full group of 31: offset 31 gives 31 - 1 = 30.
  return static_cast<std::uint32_t>(shifted - shifted / 0x1f);
}

}  // namespace vostrel_net::webtransport::wire
