/*
 * Turns REST records into the protobuf events that are sent to subscribers. Small converters make
 * the shared parts, such as user, community, channel, room and message references; the payload
 * builders combine them into one event struct, and returning it converts it to the matching
 * alternative of Payload, which envelope_of wraps. Templates serve event kinds with the same
 * fields, so a change in one reaches several events. Nothing is kept between calls. The two
 * functions at the end describe an event's audience instead of its content.
 */
#include "api/events.hpp"

#include <boost/json.hpp>
#include <exception>
#include <set>
#include <unordered_set>

#include "common/time_text.hpp"

namespace vostrel_api::events {

// Takes the payload by value and moves it in, so a builder's result can be passed straight through
// without copying its strings.
proto::SubscribeServerEnvelope envelope_of(Payload payload) {
  proto::SubscribeServerEnvelope envelope;
  envelope.payload = std::move(payload);
  return envelope;
}

namespace {

std::string time_text(DateTime time) { return vostrel_common::to_event_time(time); }
// The time is that of building the event, not of the database change or of publishing, so build
// the payload close to the change it reports.
std::string now_text() { return vostrel_common::to_event_time(vostrel_common::now_utc()); }

// Keeps "nobody" apart from a user with empty fields: without a value the optional field of the
// event stays unset.
std::optional<proto::UserRef> opt_user(const std::optional<rest::UserRef>& user) {
  if (!user) return std::nullopt;
  return proto_user_ref(*user);
}

// The channel of a chat-message event carries only its id and name.
proto::ChannelRef short_channel_ref(const rest::Channel& channel) {
  // The community id, description, visibility and capabilities keep their defaults here, so they
  // say nothing about the real channel. The community travels beside this reference in the same
  // event.
  proto::ChannelRef ref;
  ref.id = channel.id.to_base62();
  ref.name = channel.name;
  return ref;
}

// Shared by channel messages and direct messages, which hold the same text and attachment types,
// so both kinds of event show a body in the same form.
proto::ChatMessage body_of(const vostrel_models::chat::ChatMessageText& text,
                           const std::optional<vostrel_models::chat::ChatMessageAttachment>& attachment) {
  proto::ChatMessage body;
  body.text = text.text;
  // Only the description of the attachment is sent, not its bytes. A message without one leaves
  // the field unset.
  if (attachment) {
    proto::ChatMessageAttachment out;
    out.mime_type = attachment->mime_type;
    out.size = attachment->size;
    out.file_name = attachment->file_name;
    body.attachment = std::move(out);
  }
  return body;
}

// Carries just id and name; other properties of the role are not part of the event.
proto::CommunityRoleRef role_ref(const rest::CommunityRole& role) {
  proto::CommunityRoleRef ref;
  ref.id = role.id.to_base62();
  ref.name = role.name;
  return ref;
}

// Event has to offer community and channel fields, which the compiler checks for each type used.
// The type argument is also what decides the Payload alternative, since added, removed and updated
// events are filled alike.
template <class Event>
Event community_and_channel(const rest::Community& community, const rest::Channel& channel) {
  Event event;
  event.community = proto_community_ref(community);
  event.channel = proto_channel_detail(channel);
  return event;
}

// The same scheme for roles: the kind of change is told by the event type alone, not by a field.
template <class Event>
Event community_and_role(const rest::Community& community, const rest::CommunityRole& role) {
  Event event;
  event.community = proto_community_ref(community);
  event.role = role_ref(role);
  return event;
}

// Returns the concrete event and not a Payload, so that a caller can fill further fields before
// converting it, as the member roles builder does.
template <class Event>
Event community_and_user(const rest::Community& community, const rest::UserRef& user) {
  Event event;
  event.community = proto_community_ref(community);
  event.user = proto_user_ref(user);
  return event;
}

// The owner is set separately because the community reference does not include it.
template <class Event>
Event community_and_owner(const rest::Community& community) {
  Event event;
  event.community = proto_community_ref(community);
  event.owner = proto_user_ref(community.owner);
  return event;
}

// Works for invites and join requests alike, as long as the record has id, user, community, state
// and date_expires. Both end up as the same message type, so the record itself does not tell which
// one it came from.
template <class Record>
proto::CommunityJoinRecruitmentRecord recruitment_record(const Record& record) {
  proto::CommunityJoinRecruitmentRecord out;
  out.id = record.id.to_base62();
  out.user = proto_user_ref(record.user);
  // Built by hand with server and id only; name and icon stay at their defaults, unlike in
  // proto_community_ref.
  proto::CommunityRef community;
  community.home_server = record.community.home_server;
  community.id = record.community.id.to_base62();
  out.community = std::move(community);
  // The sent number is the enumerator's value plus one: 0 goes out as 1, and 2 as 3. Renumbering
  // the model's enumerators would therefore change what receivers read.
  out.state = static_cast<std::int32_t>(record.state) + 1;
  out.date_expires = time_text(record.date_expires);
  return out;
}

}  // namespace

proto::UserRef proto_user_ref(const rest::UserRef& user) {
  proto::UserRef ref;
  ref.username = user.username;
  ref.home_server = user.home_server;
  return ref;
}

proto::CommunityRef proto_community_ref(const rest::Community& community) {
  proto::CommunityRef ref;
  ref.home_server = community.home_server;
  ref.id = community.id.to_base62();
  ref.name = community.name;
  ref.icon = community.icon;
  return ref;
}

// The full form of a channel, used by the community channel events; chat events use the short form
// instead.
proto::ChannelRef proto_channel_detail(const rest::Channel& channel) {
  proto::ChannelRef ref;
  ref.community_id = channel.community_id.to_base62();
  ref.id = channel.id.to_base62();
  ref.name = channel.name;
  ref.description = channel.description;
  ref.public_ = channel.is_public;
  ref.capabilities.reserve(channel.capabilities.size());
  // Capabilities get the same shift by one as recruitment states, and keep their order: values 0
  // and 2 are sent as 1 and 3.
  for (auto capability : channel.capabilities) ref.capabilities.push_back(static_cast<std::int32_t>(capability) + 1);
  return ref;
}

proto::ChatMessage proto_message_body(const rest::ChatMessage& message) {
  return body_of(message.message, message.attachment);
}

proto::ChatMessage proto_direct_message_body(const rest::DirectMessage& message) {
  return body_of(message.message, message.attachment);
}

// Members are copied as listed, without removing duplicates, so an owner who is also in memberlist
// shows up both as owner and as member. The user_refs header below does drop such repeats.
proto::DirectMessageRoomInfo proto_direct_message_room_info(const rest::DirectMessageRoom& room) {
  proto::DirectMessageRoomInfo info;
  info.id = room.id.to_base62();
  info.name = room.name;
  info.owner = proto_user_ref(room.owner);
  info.members.reserve(room.memberlist.size());
  for (const auto& member : room.memberlist) info.members.push_back(proto_user_ref(member));
  return info;
}

proto::CommunityJoinRecruitmentRecord proto_recruitment_record_from_invite(const rest::CommunityJoinInvite& invite) {
  return recruitment_record(invite);
}

// Overload for join requests; the argument's type picks it, despite the name.
proto::CommunityJoinRecruitmentRecord proto_recruitment_record_from_invite(const rest::CommunityJoinRequest& request) {
  return recruitment_record(request);
}

Payload chat_message_created_payload(const rest::Community& community, const rest::Channel& channel,
                                     const rest::ChatMessage& message) {
  proto::ChatMessageCreated event;
  event.id = message.id.to_base62();
  event.date_created = time_text(message.date_created);
  event.community = proto_community_ref(community);
  event.channel = short_channel_ref(channel);
  event.created_by = proto_user_ref(message.created_by);
  event.message = proto_message_body(message);
  return event;
}

// Editor and edit time come from the parameters, not from the message's own fields, so the event
// is right even if the record was read before the edit. The text, however, is the record's, so it
// must already hold the new version.
Payload chat_message_edited_payload(const rest::Community& community, const rest::Channel& channel,
                                    const rest::ChatMessage& message, const rest::UserRef& edited_by,
                                    DateTime edited_at) {
  proto::ChatMessageEdited event;
  event.id = message.id.to_base62();
  event.date_created = time_text(message.date_created);
  event.date_edited = time_text(edited_at);
  event.community = proto_community_ref(community);
  event.channel = short_channel_ref(channel);
  event.created_by = proto_user_ref(message.created_by);
  event.edited_by = proto_user_ref(edited_by);
  event.message = proto_message_body(message);
  return event;
}

// The body is sent along with the deletion and is whatever the given record holds; a record whose
// text was cleared beforehand would give an event without it.
Payload chat_message_deleted_payload(const rest::Community& community, const rest::Channel& channel,
                                     const rest::ChatMessage& message, const rest::UserRef& deleted_by,
                                     DateTime deleted_at) {
  proto::ChatMessageDeleted event;
  event.id = message.id.to_base62();
  event.date_created = time_text(message.date_created);
  // The edit time is set only for a message that was edited before its deletion, and stays unset
  // otherwise. The editor below follows the same rule through opt_user.
  if (message.date_edited) event.date_edited = time_text(*message.date_edited);
  event.date_deleted = time_text(deleted_at);
  event.community = proto_community_ref(community);
  event.channel = short_channel_ref(channel);
  event.created_by = proto_user_ref(message.created_by);
  event.edited_by = opt_user(message.edited_by);
  event.deleted_by = proto_user_ref(deleted_by);
  event.message = proto_message_body(message);
  return event;
}

Payload direct_message_room_created_payload(const rest::DirectMessageRoom& room) {
  proto::DirectMessageRoomCreated event;
  event.timestamp = now_text();
  event.room = proto_direct_message_room_info(room);
  return event;
}

// Sends id and name without owner or members, so receivers cannot learn from the payload who
// belonged to the room.
Payload direct_message_room_deleted_payload(const rest::DirectMessageRoom& room) {
  proto::DirectMessageRoomDeleted event;
  event.timestamp = now_text();
  event.room_id = room.id.to_base62();
  event.name = room.name;
  return event;
}

// Each message event repeats the whole room with its members, so its size grows with the room.
Payload direct_message_created_payload(const rest::DirectMessageRoom& room, const rest::DirectMessage& message) {
  proto::DirectMessageCreated event;
  event.id = message.id.to_base62();
  event.date_created = time_text(message.date_created);
  event.room = proto_direct_message_room_info(room);
  event.created_by = proto_user_ref(message.created_by);
  event.message = proto_direct_message_body(message);
  return event;
}

// As with channel messages, the caller supplies who edited and when, while the new text has to be
// in the record already.
Payload direct_message_edited_payload(const rest::DirectMessageRoom& room, const rest::DirectMessage& message,
                                      const rest::UserRef& edited_by, DateTime edited_at) {
  proto::DirectMessageEdited event;
  event.id = message.id.to_base62();
  event.date_created = time_text(message.date_created);
  event.date_edited = time_text(edited_at);
  event.room = proto_direct_message_room_info(room);
  event.created_by = proto_user_ref(message.created_by);
  event.edited_by = proto_user_ref(edited_by);
  event.message = proto_direct_message_body(message);
  return event;
}

// Earlier edit details come from the record, the deletion details from the parameters; a message
// that was not edited leaves both edit fields unset.
Payload direct_message_deleted_payload(const rest::DirectMessageRoom& room, const rest::DirectMessage& message,
                                       const rest::UserRef& deleted_by, DateTime deleted_at) {
  proto::DirectMessageDeleted event;
  event.id = message.id.to_base62();
  event.date_created = time_text(message.date_created);
  if (message.date_edited) event.date_edited = time_text(*message.date_edited);
  event.date_deleted = time_text(deleted_at);
  event.room = proto_direct_message_room_info(room);
  event.created_by = proto_user_ref(message.created_by);
  event.edited_by = opt_user(message.edited_by);
  event.deleted_by = proto_user_ref(deleted_by);
  event.message = proto_direct_message_body(message);
  return event;
}

// All three ids have the same type, so the compiler will not notice swapped arguments: community,
// channel, then message. The event does not say whose cursor moved.
Payload channel_read_cursor_updated_payload(Uuid7 community_id, Uuid7 channel_id, Uuid7 last_read_message_id) {
  proto::ChannelReadCursorUpdated event;
  event.timestamp = now_text();
  event.community_id = community_id.to_base62();
  event.channel_id = channel_id.to_base62();
  event.last_read_message_id = last_read_message_id.to_base62();
  return event;
}

Payload direct_message_read_cursor_updated_payload(Uuid7 room_id, Uuid7 last_read_message_id) {
  proto::DirectMessageReadCursorUpdated event;
  event.timestamp = now_text();
  event.room_id = room_id.to_base62();
  event.last_read_message_id = last_read_message_id.to_base62();
  return event;
}

Payload user_profile_updated_payload(const rest::UserProfile& profile) {
  proto::UserProfileUpdated event;
  event.user = proto_user_ref(profile.user);
  event.description = profile.description;
  event.avatar = profile.avatar;
  // Not the shift by one used for other enumerations: Online is sent as 1 and any other status as
  // 0.
  event.status = profile.status == vostrel_models::identity::UserProfileStatus::Online ? 1 : 0;
  return event;
}

Payload community_member_added_payload(const rest::Community& community, const rest::UserRef& user) {
  return community_and_user<proto::CommunityMemberAdded>(community, user);
}
Payload community_member_removed_payload(const rest::Community& community, const rest::UserRef& user) {
  return community_and_user<proto::CommunityMemberRemoved>(community, user);
}
Payload community_channel_added_payload(const rest::Community& community, const rest::Channel& channel) {
  return community_and_channel<proto::CommunityChannelAdded>(community, channel);
}
Payload community_channel_removed_payload(const rest::Community& community, const rest::Channel& channel) {
  return community_and_channel<proto::CommunityChannelRemoved>(community, channel);
}
Payload community_channel_updated_payload(const rest::Community& community, const rest::Channel& channel) {
  return community_and_channel<proto::CommunityChannelUpdated>(community, channel);
}
Payload community_role_added_payload(const rest::Community& community, const rest::CommunityRole& role) {
  return community_and_role<proto::CommunityRoleAdded>(community, role);
}
Payload community_role_updated_payload(const rest::Community& community, const rest::CommunityRole& role) {
  return community_and_role<proto::CommunityRoleUpdated>(community, role);
}
Payload community_role_removed_payload(const rest::Community& community, const rest::CommunityRole& role) {
  return community_and_role<proto::CommunityRoleRemoved>(community, role);
}

// Sends the complete list handed in, not a difference from the former roles. An empty span gives
// an event with no roles, which is how losing the last one appears.
Payload community_member_roles_updated_payload(const rest::Community& community, const rest::UserRef& user,
                                               std::span<const rest::CommunityRole> roles) {
  auto event = community_and_user<proto::CommunityMemberRolesUpdated>(community, user);
  event.roles.reserve(roles.size());
  for (const auto& role : roles) event.roles.push_back(role_ref(role));
  return event;
}

Payload community_created_payload(const rest::Community& community) {
  return community_and_owner<proto::CommunityCreated>(community);
}
Payload community_updated_payload(const rest::Community& community) {
  return community_and_owner<proto::CommunityUpdated>(community);
}
Payload community_deleted_payload(const rest::Community& community) {
  return community_and_owner<proto::CommunityDeleted>(community);
}

vostrel_common::Result<std::string> direct_message_room_user_refs_header_json(const rest::DirectMessageRoom& room) {
  try {
    // The set only remembers who was added, while the array keeps the order, so sorting by the set
    // does not reach the output.
    std::set<std::string> seen;
    boost::json::array users;
    auto add = [&](const rest::UserRef& user) {
      // Users are compared by name and server together, so equal names on different servers both
      // stay. With owner ann@a and members bob@a and ann@a, the array holds ann, then bob.
      if (!seen.insert(user.to_at_string()).second) return;
      boost::json::object entry;
      entry["home_server"] = user.home_server;
      entry["username"] = user.username;
      users.push_back(std::move(entry));
    };
    add(room.owner);
    for (const auto& member : room.memberlist) add(member);
    return boost::json::serialize(users);
  } catch (const std::exception& error) {
    // Exceptions, such as a failed allocation, are turned into an error value here, so callers
    // need to check the result instead of catching.
    return std::unexpected(vostrel_common::ErrorChain(error.what()).context("encode user_refs header"));
  }
}

// The set drops repeated viewers, and its iteration order may differ between runs, so nothing
// should compare or index the list by position. No profiles give an empty list.
proto::EventMetadata channel_viewer_event_metadata_from_profiles(std::span<const rest::UserProfile> profiles) {
  std::unordered_set<std::string> refs;
  for (const auto& profile : profiles) refs.insert(profile.user.to_at_string());
  proto::EventMetadata metadata;
  metadata.permitted_user_refs.assign(refs.begin(), refs.end());
  return metadata;
}

}  // namespace vostrel_api::events
