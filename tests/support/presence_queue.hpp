#pragma once
// A private queue bound to the presence exchange "vostrel.events.presence" of the local broker,
// consumed without acknowledgements, and the decoding of the profile events it carries.

#include <optional>
#include <string>

#include "models/proto/messages.hpp"
#include "tests/support/api_harness.hpp"

struct amqp_connection_state_t_;

namespace vostrel_e2e {

struct BrokerMessage {
  std::string event_type;
  std::string user_ref;
  std::string body;
};

class PresenceQueue {
 public:
  explicit PresenceQueue(const std::string& url = rabbitmq_url());
  ~PresenceQueue();
  PresenceQueue(const PresenceQueue&) = delete;
  PresenceQueue& operator=(const PresenceQueue&) = delete;

  // The next message about `user_ref`; other runs' messages are skipped. None after 20 s.
  std::optional<BrokerMessage> next_for(const std::string& user_ref);

 private:
  amqp_connection_state_t_* conn_ = nullptr;
};

// The UserProfileUpdated event of a message (a test failure when it holds another payload).
vostrel_models::proto::UserProfileUpdated decode_profile_event(const BrokerMessage& m);

}  // namespace vostrel_e2e
