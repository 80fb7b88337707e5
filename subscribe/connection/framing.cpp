/*
 * Cuts the client's byte stream into length-prefixed frames and decodes them.
 * drain_client_envelopes walks the caller's buffer with read_prefix, noting where each complete
 * body lies, then copies those frames into the batch, decodes from the copy and erases them from
 * the buffer. A frame split across reads stays in the buffer until a later call finds the rest.
 */
#include "subscribe/connection/framing.hpp"

#include <fmt/format.h>

namespace vostrel_subscribe {

namespace proto = vostrel_models::proto;

namespace {

struct Prefix {
  std::uint64_t length = 0;
  std::size_t size = 0;  // 0: the varint is not complete yet
};

// Each byte gives seven bits, lowest group first: AC 02 is 44 + (2 << 7) = 300 with size 2. Input
// that ends early gives size 0, and a tenth byte that still has its top bit set is an error.
vostrel_common::Result<Prefix> read_prefix(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == bytes.size()) return Prefix{};
    value |= static_cast<std::uint64_t>(bytes[i] & 0x7f) << (7 * i);
    if ((bytes[i] & 0x80) == 0) return Prefix{value, i + 1};
  }
  return vostrel_common::fail("client envelope length delimiter too long");
}

}  // namespace

vostrel_common::Result<ClientEnvelopes> drain_client_envelopes(std::vector<std::uint8_t>& pending,
                                                               std::size_t max_body) {
  // First find the complete frames, then copy them out in one piece and decode from the copy.
  std::vector<std::pair<std::size_t, std::size_t>> bodies;  // offset, length
  std::size_t pos = 0;
  while (pos < pending.size()) {
    auto prefix = read_prefix(std::span<const std::uint8_t>(pending).subspan(pos));
    if (!prefix) return std::unexpected(prefix.error());
    if (prefix->size == 0) break;
    // Checked before the body has arrived, so an oversized announcement fails at once instead of
    // being buffered.
    if (prefix->length > max_body) {
      return vostrel_common::fail(fmt::format("client envelope too large: {} bytes (max {})", prefix->length, max_body));
    }
    // Subtracting cannot wrap, because the prefix was read from within pending. With 03 a b c 05
    // x, the first body is at offset 1, pos becomes 4, and the last two bytes wait.
    if (pending.size() - pos - prefix->size < prefix->length) break;
    bodies.emplace_back(pos + prefix->size, static_cast<std::size_t>(prefix->length));
    pos += prefix->size + prefix->length;
  }
  ClientEnvelopes out;
  if (pos == 0) return out;
  // The decoded envelopes view these bytes, so they need storage that the erase below and later
  // reads do not touch.
  out.storage.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
  out.envelopes.reserve(bodies.size());
  for (auto [offset, length] : bodies) {
    auto envelope =
        proto::SubscribeClientEnvelope::decode(std::span<const std::uint8_t>(out.storage).subspan(offset, length));
    if (!envelope) {
      return std::unexpected(vostrel_common::ErrorChain(envelope.error().message()).context("decode envelope"));
    }
    out.envelopes.push_back(std::move(*envelope));
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

}  // namespace vostrel_subscribe
