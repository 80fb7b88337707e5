/*
 * Turns envelopes into message bodies for the bus and received bodies into length-prefixed client
 * frames. The encoders return a fresh buffer, while the receiving functions fill one that the
 * caller can reuse from delivery to delivery. A received body is decoded completely before that
 * buffer is touched, so a malformed body leaves the earlier frame in place. No state is kept
 * between calls.
 */
#include "events/encode.hpp"

namespace vostrel_events::encode {

using vostrel_common::ErrorChain;

namespace {

constexpr std::size_t kInitialRoom = 512;

std::unexpected<ErrorChain> encode_failure(const proto::EncodeError& e, std::string_view context) {
  return std::unexpected(ErrorChain(e.message()).context(std::string(context)));
}

// The old content goes before encoding starts, so a failure here, unlike a decode failure, loses
// the former frame.
Result<void> write_frame(const proto::SubscribeServerEnvelope& envelope, proto::Buffer& out) {
  out.clear();
  if (auto st = envelope.encode_length_delimited(out); !st)
    return std::unexpected(ErrorChain(st.error().message()));
  return {};
}

}  // namespace

Result<proto::Buffer> encode_payload(const proto::SubscribeServerEnvelope& envelope) {
  proto::Buffer out;
  out.reserve(kInitialRoom);
  if (auto st = envelope.encode(out); !st) return encode_failure(st.error(), "encode subscribe envelope");
  return out;
}

Result<proto::Buffer> encode_broker_envelope(const proto::SubscribeServerEnvelope& envelope,
                                             const proto::EventMetadata& metadata) {
  proto::SubscribeBrokerEnvelope broker;
  broker.client_envelope = envelope;
  broker.metadata = metadata;
  proto::Buffer out;
  out.reserve(kInitialRoom);
  if (auto st = broker.encode(out); !st) return encode_failure(st.error(), "encode broker envelope");
  return out;
}

Result<DecodedBrokerEnvelope> decode_broker_envelope(std::span<const std::uint8_t> body) {
  auto decoded = proto::SubscribeBrokerEnvelope::decode(body);
  if (!decoded) {
    return std::unexpected(ErrorChain(decoded.error().message()).context("decode broker envelope"));
  }
  // A body can decode well and still carry no envelope; this check makes the dereference below
  // valid.
  if (!decoded->client_envelope) return vostrel_common::fail("broker envelope missing client_envelope");
  DecodedBrokerEnvelope out{std::move(*decoded->client_envelope), {}};
  if (decoded->metadata) {
    // Owned strings keep the audience usable after `body` is gone, which the envelope does not
    // promise.
    for (const auto& user : decoded->metadata->permitted_user_refs)
      out.permitted_user_refs.emplace_back(user);
  }
  return out;
}

Result<void> decode_and_encode_length_delimited(std::span<const std::uint8_t> body, proto::Buffer& out) {
  auto decoded = proto::SubscribeServerEnvelope::decode(body);
  if (!decoded) {
    return std::unexpected(ErrorChain(decoded.error().message()).context("decode subscribe envelope"));
  }
  return write_frame(*decoded, out);
}

Result<std::vector<std::string>> decode_broker_and_encode_client_delimited(std::span<const std::uint8_t> body,
                                                                           proto::Buffer& out) {
  auto decoded = decode_broker_envelope(body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (auto written = write_frame(decoded->client_envelope, out); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // A member is not moved implicitly on return; without std::move the whole list would be copied.
  return std::move(decoded->permitted_user_refs);
}

Result<std::vector<std::string>> process_payload_for_delivery(std::span<const std::uint8_t> body,
                                                              bool broker_envelope, proto::Buffer& out) {
  if (broker_envelope) return decode_broker_and_encode_client_delimited(body, out);
  if (auto r = decode_and_encode_length_delimited(body, out); !r)
    return std::unexpected(std::move(r.error()));
  // A broker envelope without metadata gives the same empty list, so the result alone does not
  // tell the two forms apart.
  return std::vector<std::string>{};
}

}  // namespace vostrel_events::encode
