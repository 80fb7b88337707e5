#pragma once
// ConnectionRegistry: the subscription service's shared table of live connections: where each
// connection's outgoing frames go (the sending end of its outbound queue), which user it belongs
// to once authenticated, and which (event type, filter key) pairs it listens to. It is the
// service's EventSink: the event consumer hands it every event, and it offers the frame, unchanged,
// to the queue of every connection subscribed to exactly that pair, never waiting.
//
// One registry per service, shared by reference (ConnectionRegistryPtr) between the service
// context, every connection and the event consumer. Thread-safe; no global lock: four sharded
// maps, locked per shard in one order (subscribers, users, senders), never across a wait.
// A key's subscribers hold handles on their queues too; a queue closes once `remove` has
// dropped them and the registry's own.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bounded_queue.hpp"
#include "common/send_bytes_error.hpp"
#include "common/sharded_map.hpp"
#include "events/consumer.hpp"
#include "events/event_type.hpp"

namespace vostrel_subscribe {

using vostrel_events::SubscribeEventType;

// One encoded, length-delimited SubscribeServerEnvelope, shared by every connection it goes to.
using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;
using FrameSender = vostrel_common::QueueSender<Frame>;
using FrameReceiver = vostrel_common::QueueReceiver<Frame>;

// The capacity of a connection's outbound queue.
inline constexpr std::size_t kOutboundQueueCapacity = 512;

// One subscription: equal when both parts are equal (the filter key byte for byte).
struct SubscriptionKey {
  std::string filter_key;
  SubscribeEventType event_type;
  friend bool operator==(const SubscriptionKey&, const SubscriptionKey&) = default;
};

struct SubscriptionKeyHash {
  std::size_t operator()(const SubscriptionKey& key) const {
    return std::hash<std::string_view>{}(key.filter_key) * 31 + static_cast<std::size_t>(key.event_type);
  }
};

using vostrel_common::SendBytesError;
using vostrel_common::text;

class ConnectionRegistry final : public vostrel_events::EventSink {
 public:
  ConnectionRegistry() = default;

  // Puts `sender` under `connection_id`, dropping any sender that was there. (`register` itself
  // is a reserved word.)
  void register_connection(const std::string& connection_id, FrameSender sender);
  // Puts the user's "username@home_server" text under the id, replacing any earlier one; the id
  // is not checked.
  void set_authenticated_user_ref(const std::string& connection_id, std::string user_ref);
  // Replaces the connection's subscriptions: the new keys are added before the dropped ones are
  // removed, so an event on a key that stays is never missed during the change. Fails with
  // no_connection (changing nothing) when the id has no sender.
  std::expected<void, SendBytesError> set_subscriptions(const std::string& connection_id,
                                                        std::vector<SubscriptionKey> keys);
  // Forgets the connection in all four maps; the registry's sending end is dropped. Logs
  // "removed connection from registry" also for an unknown id.
  void remove(const std::string& connection_id);

  // The fan-out: `frame` (copied once, shared) offered to every connection subscribed under
  // exactly (type, filter key); a full or closed queue drops it for that connection with a WARN.
  void send_filtered_event(SubscribeEventType type, std::string_view filter_key,
                           std::span<const std::uint8_t> frame) override;
  // The same, restricted to connections whose user's text is in `audience` (exact equality); an
  // unauthenticated connection or an empty audience gets nothing.
  void send_audience_filtered_event(SubscribeEventType type, std::string_view filter_key,
                                    const std::unordered_set<std::string>& audience,
                                    std::span<const std::uint8_t> frame) override;
  // The queues that an event reaches between the two calls on this thread are rung once, at
  // release_wakeups().
  void hold_wakeups() override;
  void release_wakeups() override;

  // For tests and diagnostics.
  std::vector<SubscriptionKey> subscriptions_of(const std::string& connection_id) const;
  std::size_t subscriber_count(const SubscriptionKey& key) const;
  std::size_t subscription_key_count() const { return subscribers_.size(); }
  bool has_connection(const std::string& connection_id) const { return senders_.contains(connection_id); }

 private:
  // The connections of one key, each with a handle on its queue, so that a delivery needs no
  // second lookup.
  using Subscribers = std::unordered_map<std::string, FrameSender, vostrel_common::StringHash, std::equal_to<>>;

  void remove_subscriptions_for_connection(const std::string& connection_id,
                                           const std::vector<SubscriptionKey>& keep);
  void fan_out(SubscribeEventType type, std::string_view filter_key, const std::unordered_set<std::string>* audience,
               std::span<const std::uint8_t> frame, std::string_view operation);

  vostrel_common::ShardedMap<std::string, FrameSender, vostrel_common::StringHash> senders_;
  vostrel_common::ShardedMap<SubscriptionKey, Subscribers, SubscriptionKeyHash> subscribers_;
  vostrel_common::ShardedMap<std::string, std::vector<SubscriptionKey>, vostrel_common::StringHash>
      connection_subscriptions_;
  vostrel_common::ShardedMap<std::string, std::string, vostrel_common::StringHash> connection_users_;
};

using ConnectionRegistryPtr = std::shared_ptr<ConnectionRegistry>;

}  // namespace vostrel_subscribe
