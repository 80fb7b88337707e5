#pragma once
// Permission guards of the REST operations. They match grants only (no database work) and refuse
// with 403 "vostrel.auth.forbidden" "You do not have permission for this operation.".
// "The caller is X" means byte-equal user name and home server. Pure functions; thread-safe.

#include <optional>
#include <string_view>

#include "api/auth_context.hpp"
#include "models/chat.hpp"
#include "models/community.hpp"
#include "models/direct_message.hpp"
#include "models/uuid7.hpp"
#include "net/rest/error.hpp"

namespace vostrel_api::rbac {

using auth_middleware::AuthenticatedContext;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::uuid7::Uuid7;
using Guard = vostrel_net::rest::Outcome<void>;

// channelChat editAny on the channel, or the author holding editSelf.
bool user_can_edit_chat_message(const AuthenticatedContext& context, const Uuid7& community_id,
                                const Uuid7& channel_id, const vostrel_models::chat::ChatMessage& message);
// channelChat deleteAny on the channel, or the author holding deleteSelf.
bool user_can_delete_chat_message(const AuthenticatedContext& context, const Uuid7& community_id,
                                  const Uuid7& channel_id, const vostrel_models::chat::ChatMessage& message);
// The room's owner only; no grant is consulted.
bool user_can_edit_direct_message(const AuthenticatedContext& context,
                                  const vostrel_models::chat::DirectMessageRoom& room);
// The owner or a member of the room.
bool user_can_view_direct_message_room(const AuthenticatedContext& context,
                                       const vostrel_models::chat::DirectMessageRoom& room);

// The 403 refusal every guard answers with.
vostrel_net::rest::Failure forbidden();

Guard validate_user_has_permission(const AuthenticatedContext& context, PermissionEntity entity,
                                   std::string_view action, std::string_view instance);
// The instance is the community id text for the community entities, the channel path (or
// "<community>/*" without a channel) for the channel entities; other entities always refuse.
Guard validate_user_has_community_permission(const AuthenticatedContext& context, const Uuid7& community_id,
                                             PermissionEntity entity, const std::optional<Uuid7>& channel_id,
                                             std::string_view action);
// A public community, or community "view" on its id.
Guard ensure_user_can_view_community(const AuthenticatedContext& context,
                                     const vostrel_models::community::Community& community);
Guard ensure_user_is_community_member(bool is_member);
// Public channel: membership; other channels: the channel view grant, membership aside.
Guard ensure_user_can_view_channel_chat(const AuthenticatedContext& context, const Uuid7& community_id,
                                        const Uuid7& channel_id, bool channel_is_public, bool is_member);
// A member, or a holder of communityMember "create" or "delete" on the community.
Guard ensure_user_can_list_community_members(const AuthenticatedContext& context, const Uuid7& community_id,
                                             bool is_member);

}  // namespace vostrel_api::rbac
