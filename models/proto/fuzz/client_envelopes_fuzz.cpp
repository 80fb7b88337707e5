// Decodes arbitrary bytes as each client envelope, and as the bus bodies, plainly and as a frame;
// whatever decodes must encode again and decode back to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "models/proto/messages.hpp"

namespace proto = vostrel_models::proto;

namespace {

template <class M>
void check_reencodes(const proto::DecodeResult<M>& decoded) {
  if (!decoded) return;
  proto::Buffer out;
  if (!decoded->encode(out) || out.size() != decoded->encoded_len()) std::abort();
  auto again = M::decode(out);
  if (!again || !(*again == *decoded)) std::abort();
}

template <class M>
void check(std::span<const std::uint8_t> input) {
  check_reencodes(M::decode(input));
  check_reencodes(M::decode_length_delimited(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check<proto::SubscribeClientEnvelope>(input);
  check<proto::VoiceClientEnvelope>(input);
  check<proto::VideoClientEnvelope>(input);
  check<proto::ScreenshareClientEnvelope>(input);
  check<proto::SubscribeServerEnvelope>(input);
  check<proto::SubscribeBrokerEnvelope>(input);
  return 0;
}
