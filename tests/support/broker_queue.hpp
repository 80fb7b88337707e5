#pragma once
// A private, exclusive queue bound to one event exchange of the local RabbitMQ, consumed
// without acknowledgements: what the end-to-end tests read published events from.

#include <amqp.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vostrel_e2e {

struct BrokerMessage {
  std::string event_type;  // the `event_type` header, "" when absent
  std::string user_ref;    // the `user_ref` header, "" when absent
  std::string body;
  std::map<std::string, std::string> headers;  // the text-valued headers

  // The header's value, "" when absent.
  std::string header(const std::string& name) const;
};

class BrokerQueue {
 public:
  // Bound to `exchange` (for example "vostrel.events.community") before the constructor returns,
  // so every message published afterwards reaches it. The broker is shared by every test run at
  // once: a moment without it is waited out, and no call on it waits without a limit.
  explicit BrokerQueue(const std::string& exchange);
  ~BrokerQueue();
  BrokerQueue(const BrokerQueue&) = delete;
  BrokerQueue& operator=(const BrokerQueue&) = delete;

  // The next message that `wanted` accepts; messages of other tests and runs are skipped. None
  // after `wait`.
  std::optional<BrokerMessage> next(const std::function<bool(const BrokerMessage&)>& wanted,
                                    std::chrono::seconds wait = std::chrono::seconds(20));
  // The next message whose `user_ref` header is `user_ref`.
  std::optional<BrokerMessage> next_for(const std::string& user_ref,
                                        std::chrono::seconds wait = std::chrono::seconds(20));
  // The next message whose header `key` is `value`.
  std::optional<BrokerMessage> next_with(const std::string& key, const std::string& value,
                                         std::chrono::seconds wait = std::chrono::seconds(20));

 private:
  amqp_connection_state_t conn_ = nullptr;
};

}  // namespace vostrel_e2e
