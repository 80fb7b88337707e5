#pragma once
// Event payloads that REST operations publish: conversions of REST records into the protobuf
// reference messages, one builder per event kind, and the two audience helpers.
//
// Ids become their base62 text, times the event form "YYYY-MM-DDThh:mm:ss.fffZ" and enumerations
// are shifted by one (capabilities, recruitment states). Builders only read their inputs, copy
// every text they carry, never fail and take no locks; those that stamp "now" read the UTC clock.

#include <span>
#include <string>
#include <variant>

#include "common/error_chain.hpp"
#include "models/channel.hpp"
#include "models/chat.hpp"
#include "models/community.hpp"
#include "models/direct_message.hpp"
#include "models/identity.hpp"
#include "models/proto/messages.hpp"
#include "models/recruitment.hpp"
#include "models/role.hpp"
#include "models/uuid7.hpp"

namespace vostrel_api::events {

namespace proto = vostrel_models::proto;
using vostrel_models::DateTime;
using vostrel_models::uuid7::Uuid7;
namespace rest {
using vostrel_models::channels::Channel;
using vostrel_models::chat::ChatMessage;
using vostrel_models::community::Community;
using vostrel_models::chat::DirectMessage;
using vostrel_models::chat::DirectMessageRoom;
using vostrel_models::identity::UserProfile;
using vostrel_models::identity::UserRef;
using vostrel_models::recruitment::CommunityJoinInvite;
using vostrel_models::recruitment::CommunityJoinRequest;
using vostrel_models::auth::CommunityRole;
}  // namespace rest

// The oneof value of SubscribeServerEnvelope that every builder fills.
using Payload = decltype(proto::SubscribeServerEnvelope{}.payload);

// The envelope that carries one payload to the broker.
proto::SubscribeServerEnvelope envelope_of(Payload payload);

// Shared conversions.
proto::UserRef proto_user_ref(const rest::UserRef& user);
proto::CommunityRef proto_community_ref(const rest::Community& community);
proto::ChannelRef proto_channel_detail(const rest::Channel& channel);
proto::ChatMessage proto_message_body(const rest::ChatMessage& message);
proto::ChatMessage proto_direct_message_body(const rest::DirectMessage& message);
proto::DirectMessageRoomInfo proto_direct_message_room_info(const rest::DirectMessageRoom& room);
proto::CommunityJoinRecruitmentRecord proto_recruitment_record_from_invite(const rest::CommunityJoinInvite& invite);
proto::CommunityJoinRecruitmentRecord proto_recruitment_record_from_invite(const rest::CommunityJoinRequest& request);

// Chat messages of a channel.
Payload chat_message_created_payload(const rest::Community& community, const rest::Channel& channel,
                                     const rest::ChatMessage& message);
Payload chat_message_edited_payload(const rest::Community& community, const rest::Channel& channel,
                                    const rest::ChatMessage& message, const rest::UserRef& edited_by,
                                    DateTime edited_at);
Payload chat_message_deleted_payload(const rest::Community& community, const rest::Channel& channel,
                                     const rest::ChatMessage& message, const rest::UserRef& deleted_by,
                                     DateTime deleted_at);

// Direct-message rooms and their messages.
Payload direct_message_room_created_payload(const rest::DirectMessageRoom& room);
Payload direct_message_room_deleted_payload(const rest::DirectMessageRoom& room);
Payload direct_message_created_payload(const rest::DirectMessageRoom& room, const rest::DirectMessage& message);
Payload direct_message_edited_payload(const rest::DirectMessageRoom& room, const rest::DirectMessage& message,
                                      const rest::UserRef& edited_by, DateTime edited_at);
Payload direct_message_deleted_payload(const rest::DirectMessageRoom& room, const rest::DirectMessage& message,
                                       const rest::UserRef& deleted_by, DateTime deleted_at);

// Read cursors.
Payload channel_read_cursor_updated_payload(Uuid7 community_id, Uuid7 channel_id, Uuid7 last_read_message_id);
Payload direct_message_read_cursor_updated_payload(Uuid7 room_id, Uuid7 last_read_message_id);

// Profiles, members, channels, roles and communities.
Payload user_profile_updated_payload(const rest::UserProfile& profile);
Payload community_member_added_payload(const rest::Community& community, const rest::UserRef& user);
Payload community_member_removed_payload(const rest::Community& community, const rest::UserRef& user);
Payload community_channel_added_payload(const rest::Community& community, const rest::Channel& channel);
Payload community_channel_removed_payload(const rest::Community& community, const rest::Channel& channel);
Payload community_channel_updated_payload(const rest::Community& community, const rest::Channel& channel);
Payload community_role_added_payload(const rest::Community& community, const rest::CommunityRole& role);
Payload community_role_updated_payload(const rest::Community& community, const rest::CommunityRole& role);
Payload community_role_removed_payload(const rest::Community& community, const rest::CommunityRole& role);
Payload community_member_roles_updated_payload(const rest::Community& community, const rest::UserRef& user,
                                               std::span<const rest::CommunityRole> roles);
Payload community_created_payload(const rest::Community& community);
Payload community_updated_payload(const rest::Community& community);
Payload community_deleted_payload(const rest::Community& community);

// The `user_refs` broker header of a room's events: a compact JSON array of
// {"home_server","username"} objects, owner first, then the members, each user once.
// Fails with the context "encode user_refs header".
vostrel_common::Result<std::string> direct_message_room_user_refs_header_json(const rest::DirectMessageRoom& room);

// The audience of a channel event: each viewer's "username@home_server" once, in no defined order.
proto::EventMetadata channel_viewer_event_metadata_from_profiles(std::span<const rest::UserProfile> profiles);

}  // namespace vostrel_api::events
