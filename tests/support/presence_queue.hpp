#pragma once
// A private, exclusive queue bound to the presence exchange, for end-to-end tests that watch
// the events a server publishes there, and the decoding of the profile events it carries.

#include <string>

#include "models/proto/messages.hpp"
#include "tests/support/broker_queue.hpp"

namespace vostrel_e2e {

class PresenceQueue : public BrokerQueue {
 public:
  // Bound to `exchange` (the presence exchange by default).
  explicit PresenceQueue(const std::string& exchange = "vostrel.events.presence") : BrokerQueue(exchange) {}
};

// The UserProfileUpdated event of a message (a test failure when it holds another payload).
vostrel_models::proto::UserProfileUpdated decode_profile_event(const BrokerMessage& m);

}  // namespace vostrel_e2e
