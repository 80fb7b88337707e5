/*
 * Turns a broker message body into its profile event. A body that does not decode or holds another
 * payload records a non-fatal gtest failure and yields a default-constructed event, so the calling
 * test runs on.
 */
#include "tests/support/presence_queue.hpp"

#include <gtest/gtest.h>

namespace vostrel_e2e {

vostrel_models::proto::UserProfileUpdated decode_profile_event(const BrokerMessage& m) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(m.body.data());
  auto envelope = vostrel_models::proto::SubscribeServerEnvelope::decode({bytes, m.body.size()});
  EXPECT_TRUE(envelope);
  if (!envelope) return {};
  const auto* event = std::get_if<vostrel_models::proto::UserProfileUpdated>(&envelope->payload);
  EXPECT_NE(event, nullptr);
  return event ? *event : vostrel_models::proto::UserProfileUpdated{};
}

}  // namespace vostrel_e2e
