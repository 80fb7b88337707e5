#pragma once
// Message bodies of the event bus and the client frames made from them. A body is the plain
// protobuf encoding of a SubscribeServerEnvelope, or of a SubscribeBrokerEnvelope when the
// `broker_envelope` header says so; it never has a length prefix. Pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error_chain.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_events::encode {

namespace proto = vostrel_models::proto;
using vostrel_common::Result;

// The one-of tag of the envelope's payload, 0 when it has none.
inline std::uint32_t payload_tag(const proto::SubscribeServerEnvelope& envelope) {
  return static_cast<std::uint32_t>(envelope.payload.index());
}

// Plain encoding (an envelope without payload gives an empty body). Error context:
// "encode subscribe envelope".
Result<proto::Buffer> encode_payload(const proto::SubscribeServerEnvelope& envelope);

// SubscribeBrokerEnvelope{client_envelope, metadata}, both present. Error context:
// "encode broker envelope".
Result<proto::Buffer> encode_broker_envelope(const proto::SubscribeServerEnvelope& envelope,
                                             const proto::EventMetadata& metadata);

struct DecodedBrokerEnvelope {
  proto::SubscribeServerEnvelope client_envelope;
  std::vector<std::string> permitted_user_refs;  // empty when metadata is absent
};

// Errors: the decoder's under "decode broker envelope"; "broker envelope missing client_envelope".
// The envelope may view into `body`.
Result<DecodedBrokerEnvelope> decode_broker_envelope(std::span<const std::uint8_t> body);

// Decodes a plain body and writes it into `out` (emptied first, capacity kept) as one
// length-delimited frame. Error: the decoder's under "decode subscribe envelope", `out` untouched.
Result<void> decode_and_encode_length_delimited(std::span<const std::uint8_t> body, proto::Buffer& out);

// The same for a broker envelope: writes the frame of its client envelope and returns the
// permitted user references. Decode errors leave `out` untouched.
Result<std::vector<std::string>> decode_broker_and_encode_client_delimited(std::span<const std::uint8_t> body,
                                                                           proto::Buffer& out);

// The consumer's re-framing of one delivery: the audience (empty for a plain body).
Result<std::vector<std::string>> process_payload_for_delivery(std::span<const std::uint8_t> body,
                                                              bool broker_envelope, proto::Buffer& out);

}  // namespace vostrel_events::encode
