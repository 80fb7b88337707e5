#pragma once
// The subscribable event types and their text names, which travel in the `event_type` header
// and in subscriptions. The discriminants never leave the process; on the wire a type is its name.
// Pure functions over constant data; no allocation.

#include <cstdint>
#include <expected>
#include <string_view>

#include <fmt/format.h>

namespace vostrel_events {

enum class SubscribeEventType : std::uint8_t {
  VoiceSessionParticipantJoin,
  VoiceSessionParticipantChanged,
  VoiceSessionParticipantLeave,
  VoiceSessionCreated,
  VoiceSessionClosed,
  VideoSessionParticipantJoin,
  VideoSessionParticipantChanged,
  VideoSessionParticipantLeave,
  VideoSessionCreated,
  VideoSessionClosed,
  ScreenshareSessionCreated,
  ScreenshareSessionClosed,
  ScreenshareSessionViewerJoin,
  ScreenshareSessionViewerLeave,
  ChannelJoin,
  ChannelLeave,
  ChatMessageCreated,
  ChatMessageEdited,
  ChatMessageDeleted,
  DirectMessageRoomCreated,
  DirectMessageRoomDeleted,
  DirectMessageCreated,
  DirectMessageEdited,
  DirectMessageDeleted,
  UserStatusChange,
  UserProfileUpdated,
  ChannelReadCursorUpdated,
  DirectMessageReadCursorUpdated,
  CommunityMemberAdded,
  CommunityMemberRemoved,
  CommunityCreated,
  CommunityUpdated,
  CommunityDeleted,
  CommunityChannelAdded,
  CommunityChannelRemoved,
  CommunityChannelUpdated,
  CommunityRoleAdded,
  CommunityRoleUpdated,
  CommunityRoleRemoved,
  CommunityMemberRolesUpdated,
  CommunityJoinInviteCreated,
  CommunityJoinInviteAccepted,
  CommunityJoinInviteRejected,
  CommunityJoinInviteDeleted,
  CommunityJoinRequestCreated,
  CommunityJoinRequestAccepted,
  CommunityJoinRequestRejected,
  CommunityJoinRequestDeleted,
};

inline constexpr std::size_t kSubscribeEventTypeCount = 48;

// The event-type name of a payload that is no event; not a SubscribeEventType name.
inline constexpr std::string_view kUnknownEventName = "_unknown_event";

namespace event_type {

// The name of a value (its identifier).
std::string_view name(SubscribeEventType type);

// Refusal of from_str; carries no data, each caller words it.
struct UnknownEventType {};

// Exactly one of the 48 names, byte for byte; nothing trimmed or folded.
std::expected<SubscribeEventType, UnknownEventType> from_str(std::string_view text);

// The event-type name of a SubscribeServerEnvelope payload by its one-of tag: the message name
// for tags 3-5, 8-29 and 31-51, "_unknown_event" for every other tag (0 meaning no payload).
std::string_view name_for_payload_tag(std::uint32_t tag);

}  // namespace event_type
}  // namespace vostrel_events

template <>
struct fmt::formatter<vostrel_events::SubscribeEventType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vostrel_events::SubscribeEventType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vostrel_events::event_type::name(t), ctx);
  }
};
