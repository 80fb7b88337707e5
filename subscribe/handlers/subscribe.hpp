#pragma once
// Event subscription requests: every EventSubscription of a SubscribeEventsRequest becomes a
// SubscriptionKey, is checked against the connection's user, and the request as a whole either
// replaces the connection's subscriptions (SubscribeEventsSuccess) or changes nothing
// (SubscribeEventsFailed naming every failed entry with its reason).

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "models/auth.hpp"
#include "models/direct_message.hpp"
#include "models/identity.hpp"
#include "models/proto/messages.hpp"
#include "subscribe/connection/state.hpp"
#include "subscribe/connection_registry.hpp"
#include "subscribe/effects.hpp"

namespace vostrel_subscribe {

// The seven families of event types, which decide an entry's filters, key and check.
enum class SubscriptionFamily {
  channel,
  own_rooms,  // own direct-message rooms and read cursors
  direct_messages,
  user_status,
  community_membership,  // membership and lifecycle
  community_structure,
  recruitment,
};
SubscriptionFamily family_of(SubscribeEventType type);

struct ParsedSubscription {
  SubscriptionKey key;
  vostrel_models::proto::EventSubscription entry;
};
using ParsedEntry = std::variant<ParsedSubscription, vostrel_models::proto::FailedEventSubscription>;

// The entry's key, or its failure. Channel and community ids that parse are written in base62 in
// the key, the form under which events are published; ids that do not parse stay as sent and
// fail validation.
ParsedEntry parse_subscription_entry(const vostrel_models::proto::EventSubscription& entry,
                                     const vostrel_models::identity::UserRef& own,
                                     const std::string& own_text);

// Nothing when the key is accepted, else the reason; lookup failures are logged with
// `connection_id` and give "forbidden: service_error".
boost::asio::awaitable<std::optional<std::string>> validate_subscription_key(
    const SubscriptionKey& key, const std::string& own_text, vostrel_db::PoolPtr pool,
    std::span<const vostrel_models::auth::Permission> permissions, const std::string& connection_id);

vostrel_models::proto::FailedEventSubscription failed_entry(const vostrel_models::proto::EventSubscription& entry,
                                                           std::string reason);
ConnectionEffect subscribe_events_failed_effect(const std::string& connection_id, std::string reason,
                                                std::vector<vostrel_models::proto::FailedEventSubscription> failed);
// The top-level reason is the only failure's, the one all failures share, or
// "forbidden: subscription_denied".
ConnectionEffect subscribe_events_failed_from_entries(
    const std::string& connection_id, std::vector<vostrel_models::proto::FailedEventSubscription> failed);

bool user_can_subscribe_direct_message_room(const vostrel_models::identity::UserRef& user,
                                            const vostrel_models::chat::DirectMessageRoom& room);

// [SetSubscriptions, Send SubscribeEventsSuccess] or [Send SubscribeEventsFailed]. Refreshes
// `state.permissions` whenever the connection is authenticated. Never fails.
boost::asio::awaitable<ConnectionEffects> handle_subscribe_events_request(
    const vostrel_models::proto::SubscribeEventsRequest& request, vostrel_db::PoolPtr pool,
    const std::string& connection_id, ConnectionState& state);

}  // namespace vostrel_subscribe
