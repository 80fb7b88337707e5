/*
 * Answers whether a caller may do something, from the identity and grants already in the
 * AuthenticatedContext. Each decision rests on up to three facts: who the caller is, which grants
 * match an instance text, and flags such as membership that the calling code has looked up
 * beforehand. The bool functions leave the refusal to their caller, while the Guard functions turn
 * a no into the shared 403 through allow_if. Grant matching itself is left to the auth library, so
 * the instance texts built here must have the form it expects.
 */
#include "api/rbac.hpp"

#include <string>

#include "auth/rbac.hpp"

namespace vostrel_api::rbac {

namespace matching = vostrel_auth::rbac;
namespace rest = vostrel_net::rest;

namespace {

// Both parts must match: the same user name on another home server is a different user.
bool caller_is(const AuthenticatedContext& context, const vostrel_models::identity::UserRef& user) {
  return context.user.username == user.username && context.user.home_server == user.home_server;
}

bool holds(const AuthenticatedContext& context, PermissionEntity entity, std::string_view action,
           std::string_view instance) {
  return matching::permission_satisfied(entity, action, instance, context.permissions);
}

// The "any" grant is tried first and makes authorship irrelevant. Without it, both authorship and
// the "self" grant are needed: an author lacking editSelf is refused, and so is a holder of
// editSelf on someone else's message.
bool chat_message_action(const AuthenticatedContext& context, const Uuid7& community_id, const Uuid7& channel_id,
                         const vostrel_models::chat::ChatMessage& message, std::string_view any_action,
                         std::string_view self_action) {
  const std::string path = matching::channel_path_instance_ids(community_id, channel_id);
  if (holds(context, PermissionEntity::ChannelChat, any_action, path)) return true;
  if (!caller_is(context, message.created_by)) return false;
  return holds(context, PermissionEntity::ChannelChat, self_action, path);
}

// An empty Guard means allowed, so callers test it for failure and carry on otherwise.
Guard allow_if(bool allowed) {
  if (allowed) return {};
  return std::unexpected(forbidden());
}

}  // namespace

rest::Failure forbidden() { return rest::api_error(403, rest::codes::auth_forbidden, rest::messages::forbidden); }

bool user_can_edit_chat_message(const AuthenticatedContext& context, const Uuid7& community_id,
                                const Uuid7& channel_id, const vostrel_models::chat::ChatMessage& message) {
  return chat_message_action(context, community_id, channel_id, message, "editAny", "editSelf");
}

bool user_can_delete_chat_message(const AuthenticatedContext& context, const Uuid7& community_id,
                                  const Uuid7& channel_id, const vostrel_models::chat::ChatMessage& message) {
  return chat_message_action(context, community_id, channel_id, message, "deleteAny", "deleteSelf");
}

bool user_can_edit_direct_message(const AuthenticatedContext& context,
                                  const vostrel_models::chat::DirectMessageRoom& room) {
  return caller_is(context, room.owner);
}

bool user_can_view_direct_message_room(const AuthenticatedContext& context,
                                       const vostrel_models::chat::DirectMessageRoom& room) {
  // The owner is tested apart from the member list, so an owner who is not listed there still gets
  // in.
  if (caller_is(context, room.owner)) return true;
  for (const auto& member : room.memberlist) {
    if (caller_is(context, member)) return true;
  }
  return false;
}

Guard validate_user_has_permission(const AuthenticatedContext& context, PermissionEntity entity,
                                   std::string_view action, std::string_view instance) {
  return allow_if(holds(context, entity, action, instance));
}

Guard validate_user_has_community_permission(const AuthenticatedContext& context, const Uuid7& community_id,
                                             PermissionEntity entity, const std::optional<Uuid7>& channel_id,
                                             std::string_view action) {
  const std::string community_text = community_id.to_base62();
  std::string instance;
  switch (entity) {
    case PermissionEntity::Community:
    case PermissionEntity::CommunityRole:
    case PermissionEntity::CommunityMember:
    case PermissionEntity::CommunityRecruitment:
      instance = community_text;
      break;
    case PermissionEntity::Channel:
    case PermissionEntity::ChannelVoice:
    case PermissionEntity::ChannelVideo:
    case PermissionEntity::ChannelScreenshare:
    case PermissionEntity::ChannelChat:
      instance = channel_id ? matching::channel_path_instance_ids(community_id, *channel_id) : community_text + "/*";
      break;
    default:
      // Entities outside the two groups have no instance to build, so they are refused before the
      // caller's grants are looked at. A new community or channel entity needs a case above or it
      // ends here.
      return std::unexpected(forbidden());
  }
  return allow_if(holds(context, entity, action, instance));
}

Guard ensure_user_can_view_community(const AuthenticatedContext& context,
                                     const vostrel_models::community::Community& community) {
  // Public communities pass before any grant is matched, so a caller with no permissions at all
  // can view them.
  if (!community.is_private) return {};
  return allow_if(holds(context, PermissionEntity::Community, "view", community.id.to_base62()));
}

Guard ensure_user_is_community_member(bool is_member) { return allow_if(is_member); }

Guard ensure_user_can_view_channel_chat(const AuthenticatedContext& context, const Uuid7& community_id,
                                        const Uuid7& channel_id, bool channel_is_public, bool is_member) {
  // The two kinds of channel use different facts. A non-member is refused on a public channel even
  // when holding a view grant, and a member without that grant is refused on a channel that is not
  // public.
  if (channel_is_public) return allow_if(is_member);
  return allow_if(matching::channel_view_granted_by_permissions(community_id, channel_id, context.permissions));
}

Guard ensure_user_can_list_community_members(const AuthenticatedContext& context, const Uuid7& community_id,
                                             bool is_member) {
  if (is_member) return {};
  const std::string instance = community_id.to_base62();
  // Either grant is enough for a non-member, and both are matched against this community's id.
  return allow_if(holds(context, PermissionEntity::CommunityMember, "create", instance) ||
                  holds(context, PermissionEntity::CommunityMember, "delete", instance));
}

}  // namespace vostrel_api::rbac
