/*
 * Maps event types to their text names and back, and payload tags to the same names. Two constant
 * tables carry this: one is indexed by the enum value and serves both directions, the other is
 * indexed by the payload tag less 3. The tables are ordered differently and must be kept in step
 * by hand. ChannelJoin and ChannelLeave stand only in the first, so no payload tag yields them.
 */
#include "events/event_type.hpp"

#include <array>

namespace vostrel_events::event_type {

namespace {

// The order must be that of the enum, because a position is cast to a SubscribeEventType and back:
// ChatMessageCreated is value 16 and entry 16. A swapped pair would still compile and exchange two
// events' names. A missing entry would also compile, leaving an empty name at the end.
constexpr std::array<std::string_view, kSubscribeEventTypeCount> kNames = {
    "VoiceSessionParticipantJoin",
    "VoiceSessionParticipantChanged",
    "VoiceSessionParticipantLeave",
    "VoiceSessionCreated",
    "VoiceSessionClosed",
    "VideoSessionParticipantJoin",
    "VideoSessionParticipantChanged",
    "VideoSessionParticipantLeave",
    "VideoSessionCreated",
    "VideoSessionClosed",
    "ScreenshareSessionCreated",
    "ScreenshareSessionClosed",
    "ScreenshareSessionViewerJoin",
    "ScreenshareSessionViewerLeave",
    "ChannelJoin",
    "ChannelLeave",
    "ChatMessageCreated",
    "ChatMessageEdited",
    "ChatMessageDeleted",
    "DirectMessageRoomCreated",
    "DirectMessageRoomDeleted",
    "DirectMessageCreated",
    "DirectMessageEdited",
    "DirectMessageDeleted",
    "UserStatusChange",
    "UserProfileUpdated",
    "ChannelReadCursorUpdated",
    "DirectMessageReadCursorUpdated",
    "CommunityMemberAdded",
    "CommunityMemberRemoved",
    "CommunityCreated",
    "CommunityUpdated",
    "CommunityDeleted",
    "CommunityChannelAdded",
    "CommunityChannelRemoved",
    "CommunityChannelUpdated",
    "CommunityRoleAdded",
    "CommunityRoleUpdated",
    "CommunityRoleRemoved",
    "CommunityMemberRolesUpdated",
    "CommunityJoinInviteCreated",
    "CommunityJoinInviteAccepted",
    "CommunityJoinInviteRejected",
    "CommunityJoinInviteDeleted",
    "CommunityJoinRequestCreated",
    "CommunityJoinRequestAccepted",
    "CommunityJoinRequestRejected",
    "CommunityJoinRequestDeleted",
};

// Length of "ChannelJoin". Together with kLongest it must enclose every name in the table, or
// from_str refuses a name that name() hands out.
constexpr std::size_t kShortest = 11;
// Length of "VoiceSessionParticipantChanged" and "DirectMessageReadCursorUpdated".
constexpr std::size_t kLongest = 30;

// Tag 3 + index; "" marks the control messages, which are no events.
constexpr std::array<std::string_view, 49> kByTag = {
    "ChatMessageCreated",              // 3
    "ChatMessageEdited",               // 4
    "ChatMessageDeleted",              // 5
    "",                                // 6 SubscribeEventsSuccess
    "",                                // 7 SubscribeEventsFailed
    "DirectMessageRoomCreated",        // 8
    "DirectMessageRoomDeleted",        // 9
    "DirectMessageCreated",            // 10
    "DirectMessageEdited",             // 11
    "DirectMessageDeleted",            // 12
    "UserStatusChange",                // 13
    "ChannelReadCursorUpdated",        // 14
    "DirectMessageReadCursorUpdated",  // 15
    "VoiceSessionCreated",             // 16
    "VoiceSessionClosed",              // 17
    "VoiceSessionParticipantJoin",     // 18
    "VoiceSessionParticipantChanged",  // 19
    "VoiceSessionParticipantLeave",    // 20
    "VideoSessionCreated",             // 21
    "VideoSessionClosed",              // 22
    "VideoSessionParticipantJoin",     // 23
    "VideoSessionParticipantLeave",    // 24
    "VideoSessionParticipantChanged",  // 25
    "ScreenshareSessionCreated",       // 26
    "ScreenshareSessionClosed",        // 27
    "ScreenshareSessionViewerJoin",    // 28
    "ScreenshareSessionViewerLeave",   // 29
    "",                                // 30 SubscribeHangup
    "UserProfileUpdated",              // 31
    "CommunityMemberAdded",            // 32
    "CommunityMemberRemoved",          // 33
    "CommunityChannelAdded",           // 34
    "CommunityChannelRemoved",         // 35
    "CommunityChannelUpdated",         // 36
    "CommunityRoleAdded",              // 37
    "CommunityRoleUpdated",            // 38
    "CommunityRoleRemoved",            // 39
    "CommunityMemberRolesUpdated",     // 40
    "CommunityJoinInviteCreated",      // 41
    "CommunityJoinInviteAccepted",     // 42
    "CommunityJoinInviteRejected",     // 43
    "CommunityJoinInviteDeleted",      // 44
    "CommunityJoinRequestCreated",     // 45
    "CommunityJoinRequestAccepted",    // 46
    "CommunityJoinRequestRejected",    // 47
    "CommunityJoinRequestDeleted",     // 48
    "CommunityCreated",                // 49
    "CommunityUpdated",                // 50
    "CommunityDeleted",                // 51
};

}  // namespace

std::string_view name(SubscribeEventType type) {
  auto i = static_cast<std::size_t>(type);
  // A value cast from a number of 48 or more gets the unknown name instead of a read past the
  // table.
  return i < kNames.size() ? kNames[i] : kUnknownEventName;
}

std::expected<SubscribeEventType, UnknownEventType> from_str(std::string_view text) {
  // Cheap refusal of empty and oversized text before the scan. The unknown name has 14 characters,
  // so it passes here and is refused only after the loop finds no match.
  if (text.size() < kShortest || text.size() > kLongest) return std::unexpected(UnknownEventType{});
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // Names are distinct, so the first match is the only one and its index is the enum value.
    // Comparing lengths first skips most entries without looking at their characters.
    if (kNames[i].size() == text.size() && kNames[i] == text) return static_cast<SubscribeEventType>(i);
  }
  return std::unexpected(UnknownEventType{});
}

std::string_view name_for_payload_tag(std::uint32_t tag) {
  // The range check must precede the subtraction: the tag is unsigned, so 0 to 2 would wrap to a
  // huge index. Tag 8 reads entry 5, DirectMessageRoomCreated; tag 51 reads entry 48, the last;
  // tag 30 reads an empty entry and becomes the unknown name.
  if (tag < 3 || tag > 51) return kUnknownEventName;
  std::string_view n = kByTag[tag - 3];
  return n.empty() ? kUnknownEventName : n;
}

}  // namespace vostrel_events::event_type
