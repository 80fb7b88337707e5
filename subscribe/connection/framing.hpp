#pragma once
// The framing of the client's stream: each message is a varint body length (at most 10 bytes)
// followed by a SubscribeClientEnvelope body of at most 1,048,576 bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error_chain.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_subscribe {

inline constexpr std::size_t kMaxClientEnvelopeSize = 1048576;

// Decoded envelopes with the bytes they view into (the decoded records borrow their strings):
// keep the batch alive while its envelopes, or anything copied from their texts by view, are used.
// Moving the batch keeps the views valid.
struct ClientEnvelopes {
  std::vector<std::uint8_t> storage;
  std::vector<vostrel_models::proto::SubscribeClientEnvelope> envelopes;
};

// Takes every complete frame off the front of `pending`, in stream order, and decodes it. An
// incomplete frame stays in `pending`. Errors: "client envelope length delimiter too long",
// "client envelope too large: {} bytes (max {})" for a length above `max_body` (1048576, or less
// before the client has authenticated), or the decoder's error under "decode envelope"; on an
// error nothing decoded by this call is returned.
vostrel_common::Result<ClientEnvelopes> drain_client_envelopes(std::vector<std::uint8_t>& pending,
                                                               std::size_t max_body = kMaxClientEnvelopeSize);

}  // namespace vostrel_subscribe
