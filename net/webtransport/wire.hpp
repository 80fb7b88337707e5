#pragma once
// HTTP/3 and WebTransport wire pieces: QUIC variable-length integers, HTTP/3 frames, capsules,
// SETTINGS payloads and the WebTransport error-code space. Pure functions over byte spans; the
// parsers never read past the span and report "incomplete" rather than guessing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel_net::webtransport::wire {

using Bytes = std::span<const std::uint8_t>;

// HTTP/3 frame types.
inline constexpr std::uint64_t frame_data = 0x00;
inline constexpr std::uint64_t frame_headers = 0x01;
inline constexpr std::uint64_t frame_cancel_push = 0x03;
inline constexpr std::uint64_t frame_settings = 0x04;
inline constexpr std::uint64_t frame_push_promise = 0x05;
inline constexpr std::uint64_t frame_goaway = 0x07;
inline constexpr std::uint64_t frame_max_push_id = 0x0d;
// Signal that opens a WebTransport bidirectional stream (in place of a frame type).
inline constexpr std::uint64_t frame_webtransport_stream = 0x41;

// Unidirectional stream types.
inline constexpr std::uint64_t stream_control = 0x00;
inline constexpr std::uint64_t stream_push = 0x01;
inline constexpr std::uint64_t stream_qpack_encoder = 0x02;
inline constexpr std::uint64_t stream_qpack_decoder = 0x03;
inline constexpr std::uint64_t stream_webtransport = 0x54;

// Settings.
inline constexpr std::uint64_t setting_qpack_max_table_capacity = 0x01;
inline constexpr std::uint64_t setting_max_field_section_size = 0x06;
inline constexpr std::uint64_t setting_qpack_blocked_streams = 0x07;
inline constexpr std::uint64_t setting_enable_connect_protocol = 0x08;
inline constexpr std::uint64_t setting_h3_datagram = 0x33;
inline constexpr std::uint64_t setting_h3_datagram_draft = 0xffd277;
inline constexpr std::uint64_t setting_enable_webtransport = 0x2b603742;
inline constexpr std::uint64_t setting_webtransport_max_sessions_draft = 0xc671706a;
inline constexpr std::uint64_t setting_webtransport_max_sessions = 0x14e9cd29;

// Capsules.
inline constexpr std::uint64_t capsule_close_session = 0x2843;
inline constexpr std::uint64_t capsule_drain_session = 0x78ae;

// HTTP/3 error codes.
inline constexpr std::uint64_t h3_no_error = 0x100;
inline constexpr std::uint64_t h3_general_protocol_error = 0x101;
inline constexpr std::uint64_t h3_internal_error = 0x102;
inline constexpr std::uint64_t h3_stream_creation_error = 0x103;
inline constexpr std::uint64_t h3_closed_critical_stream = 0x104;
inline constexpr std::uint64_t h3_frame_unexpected = 0x105;
inline constexpr std::uint64_t h3_frame_error = 0x106;
inline constexpr std::uint64_t h3_id_error = 0x108;
inline constexpr std::uint64_t h3_settings_error = 0x109;
inline constexpr std::uint64_t h3_missing_settings = 0x10a;
inline constexpr std::uint64_t h3_request_rejected = 0x10b;
inline constexpr std::uint64_t h3_request_cancelled = 0x10c;
inline constexpr std::uint64_t h3_message_error = 0x10e;
inline constexpr std::uint64_t h3_datagram_error = 0x33;
inline constexpr std::uint64_t wt_session_gone = 0x170d7b68;

// Longest close reason a capsule may carry.
inline constexpr std::size_t max_close_reason = 1024;

std::size_t varint_size(std::uint64_t value);
// Appends the shortest encoding of `value` (which must be below 2^62).
void append_varint(std::string& out, std::uint64_t value);
// Writes at `out` (room for 8 bytes); returns the number of bytes written.
std::size_t write_varint(std::uint8_t* out, std::uint64_t value);

struct Varint {
  std::uint64_t value;
  std::size_t size;
};
// The integer at the start of `in`, or nothing when `in` ends inside it.
std::optional<Varint> read_varint(Bytes in);

enum class ParseError { incomplete, malformed, too_large };

struct Frame {
  std::uint64_t type;
  Bytes payload;     // points into the parsed input
  std::size_t size;  // bytes consumed, header included
};
// One frame from the start of `in`; `too_large` when its payload exceeds `max_payload`
// (checked before the payload has arrived, so an oversized frame is refused early).
std::expected<Frame, ParseError> parse_frame(Bytes in, std::size_t max_payload);

struct Capsule {
  std::uint64_t type;
  Bytes payload;
  std::size_t size;
};
// Capsules use the same type-length-value layout as frames.
std::expected<Capsule, ParseError> parse_capsule(Bytes in, std::size_t max_payload);

using SettingsList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// A SETTINGS payload: `malformed` on a truncated pair, a duplicate identifier, or an HTTP/2
// setting identifier (0x02 to 0x05) that HTTP/3 forbids.
std::expected<SettingsList, ParseError> parse_settings(Bytes payload);
// A whole SETTINGS frame (type, length, pairs).
std::string encode_settings_frame(const SettingsList& settings);

struct CloseSession {
  std::uint32_t code = 0;
  std::string reason;
  friend bool operator==(const CloseSession&, const CloseSession&) = default;
};
// CLOSE_WEBTRANSPORT_SESSION payload: 32-bit code then the reason; `malformed` when shorter
// than four bytes or the reason is longer than `max_close_reason`.
std::expected<CloseSession, ParseError> parse_close_session(Bytes payload);
// The capsule (type, length, code, reason) carried as the payload of one DATA frame.
// The reason is cut to `max_close_reason` bytes.
std::string encode_close_session_data_frame(std::uint32_t code, std::string_view reason);

// GOAWAY frame with the given stream or push identifier.
std::string encode_goaway_frame(std::uint64_t id);

// WebTransport application error codes live in a reserved window of the HTTP/3 code space
// that skips the GREASE codepoints.
std::uint64_t webtransport_code_to_h3(std::uint32_t code);
// The WebTransport code of an HTTP/3 code, or nothing when it is outside the window or a
// GREASE codepoint.
std::optional<std::uint32_t> h3_to_webtransport_code(std::uint64_t code);

}  // namespace vostrel_net::webtransport::wire
