#pragma once
// A private, exclusive queue bound to the presence exchange, for end-to-end tests that watch
// the events a server publishes there, and the decoding of the profile events it carries.

#include <amqp.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "models/proto/messages.hpp"

namespace vostrel_e2e {

struct BrokerMessage {
  std::string event_type;
  std::string user_ref;
  std::string body;
  std::map<std::string, std::string> headers;  // the text headers
};

class PresenceQueue {
 public:
  // Bound to `exchange` (the presence exchange by default).
  explicit PresenceQueue(const std::string& exchange = "vostrel.events.presence");
  ~PresenceQueue();
  PresenceQueue(const PresenceQueue&) = delete;
  PresenceQueue& operator=(const PresenceQueue&) = delete;

  // The next message whose `user_ref` header is `user_ref`; other messages are skipped. None
  // once `limit` has passed.
  std::optional<BrokerMessage> next_for(const std::string& user_ref,
                                        std::chrono::seconds limit = std::chrono::seconds(20));
  // The next message whose header `key` is `value`.
  std::optional<BrokerMessage> next_with(const std::string& key, const std::string& value,
                                         std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  amqp_connection_state_t conn_ = nullptr;
};

// The UserProfileUpdated event of a message (a test failure when it holds another payload).
vostrel_models::proto::UserProfileUpdated decode_profile_event(const BrokerMessage& m);

}  // namespace vostrel_e2e
