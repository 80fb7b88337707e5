#pragma once
// The five filter-key forms under which subscriptions are registered and events delivered.
// Parts are joined as they are: no escaping, folding, trimming or validation. `user` is a user
// reference's text form "username@home_server".

#include <string>
#include <string_view>

namespace vostrel_events::filter {

// "{community_id}:{channel_id}"
std::string subscription_filter_key(std::string_view community_id, std::string_view channel_id);
// "dm:{room_id}"
std::string dm_subscription_filter_key(std::string_view room_id);
// "dmu:{user}"
std::string dm_user_subscription_filter_key(std::string_view user);
// "com:{community_id}"
std::string community_subscription_filter_key(std::string_view community_id);
// "usr:{user}"
std::string user_status_subscription_filter_key(std::string_view user);

}  // namespace vostrel_events::filter
