/*
 * Joins the given parts by plain formatting, so two sides meet only when they pass byte-identical
 * text: community "c1" with channel "h2" gives "c1:h2", and room "r9" gives "dm:r9".
 */
#include "events/filter.hpp"

#include <fmt/format.h>

namespace vostrel_events::filter {

std::string subscription_filter_key(std::string_view community_id, std::string_view channel_id) {
  return fmt::format("{}:{}", community_id, channel_id);
}
std::string dm_subscription_filter_key(std::string_view room_id) { return fmt::format("dm:{}", room_id); }
std::string dm_user_subscription_filter_key(std::string_view user) { return fmt::format("dmu:{}", user); }
std::string community_subscription_filter_key(std::string_view community_id) {
  return fmt::format("com:{}", community_id);
}
std::string user_status_subscription_filter_key(std::string_view user) { return fmt::format("usr:{}", user); }

}  // namespace vostrel_events::filter
