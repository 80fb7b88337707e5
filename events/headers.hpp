#pragma once
// Routing headers of event messages: the builders publishers use, the reader the consumer uses,
// and the reader of the `user_refs` JSON list. Every header written is a long string holding
// UTF-8 text copied unchanged. Pure functions; no shared state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_chain.hpp"
#include "events/amqp.hpp"
#include "models/identity.hpp"

namespace vostrel_events::headers {

inline constexpr std::string_view kEventType = "event_type";
inline constexpr std::string_view kCommunityId = "community_id";
inline constexpr std::string_view kChannelId = "channel_id";
inline constexpr std::string_view kRoomId = "room_id";
inline constexpr std::string_view kUserRef = "user_ref";
inline constexpr std::string_view kUserRefs = "user_refs";
inline constexpr std::string_view kBrokerEnvelope = "broker_envelope";

// event_type, community_id, channel_id.
amqp::FieldTable build_channel_headers(std::string_view community_id, std::string_view channel_id,
                                       std::string_view event_type);
// event_type, community_id.
amqp::FieldTable build_community_headers(std::string_view community_id, std::string_view event_type);
// event_type, user_ref.
amqp::FieldTable build_user_status_headers(std::string_view user_ref, std::string_view event_type);
// event_type, room_id, and user_refs only when given.
amqp::FieldTable build_direct_message_headers(std::string_view room_id, std::string_view event_type,
                                              std::optional<std::string_view> user_refs);
// event_type, community_id, user_ref.
amqp::FieldTable build_community_member_headers(std::string_view community_id, std::string_view user_ref,
                                                std::string_view event_type);

// What the consumer reads from one delivery. The texts view into the header table they were read
// from and must not outlive it; an absent header reads as an empty text.
struct RoutingHeaders {
  std::string_view event_type;
  std::string_view community_id;
  std::string_view channel_id;
  std::string_view room_id;
  std::string_view user_refs;
  std::string_view user_ref;
  bool broker_envelope = false;  // the header's text is exactly "true"
};

// Never fails. A value that is not text (or a long string that is not UTF-8) logs WARN
// "amqp header has unsupported value type" with the field `header` and is skipped, whatever its name.
RoutingHeaders parse_amqp_headers(const amqp::FieldTable& table);

// One element of the `user_refs` list as read.
struct HeaderUserRef {
  std::string username;
  std::string home_server;
  friend bool operator==(const HeaderUserRef&, const HeaderUserRef&) = default;
};

// Reads the `user_refs` JSON: an array whose elements are {"username":..,"home_server":..}
// objects (other members ignored, either member twice refused) or two-string arrays. Trims
// Unicode White_Space around both parts and keeps the first occurrence of each user, in order.
// Errors: "failed to decode user_refs header json" (the reader's error beneath it),
// "user_refs header contains empty user identity".
vostrel_common::Result<std::vector<vostrel_models::identity::UserRef>> parse_user_refs_header(
    std::string_view text);

}  // namespace vostrel_events::headers
