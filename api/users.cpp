/*
 * Describes the user resource as one table of routes and builds the object whose pool,
 * configuration, storage and event producer the handlers share. Each row joins the description of
 * an operation to the static member function that answers it. A request matched to a row reaches
 * that function, which takes what it needs from the object passed as its first argument.
 * Permissions and status codes named in the rows are text for the API document: the account
 * handlers check grants and choose the status themselves, so a change in one place has to be
 * repeated in the other.
 */
#include "api/users.hpp"

#include "models/account.hpp"
#include "models/community.hpp"
#include "models/direct_message.hpp"
#include "models/identity.hpp"
#include "models/read_cursor.hpp"
#include "models/role.hpp"

namespace vostrel_api::users {

namespace m = vostrel_models;

// A row holds, in this order, the operation id, method, path, request body, response body, summary
// and description, followed by the handler. The two body slots are easy to swap: std::nullopt in
// the first means that no body is read, in the second that the answer has none, as in
// users_delete, which has both. Fixed segments hide no account, because a user reference needs an
// "@": "me" or "profiles" taken as {userRef} would be refused with 400. A new operation needs a
// row here and a static handler declared in UsersApi.
const std::vector<group::Route<UsersApi>>& UsersApi::routes() {
  // Fixed segments ("me", "profiles") win over {userRef} in the router whatever the order.
  static const std::vector<group::Route<UsersApi>> table = {
      {{"users_list", "get", "/api/v1/users", std::nullopt, group::body<m::auth::UserListResponse>(),
        "List all users on the server.",
        "Requires `user:view:*`. Returns each `User` including `email`."},
       &UsersApi::users_list},
      {{"users_create", "post", "/api/v1/users", group::body<m::auth::UserCreateRequest>(), group::body<m::auth::User>(),
        "Create a user.",
        "Requires `user:create:*`. Accepts `UserCreateRequest` (`username`, `password`, `email`). Returns **201** with the created `User`, or **409** when the identity already exists."},
       &UsersApi::users_create},
      {{"users_me", "get", "/api/v1/users/me", std::nullopt, group::body<m::auth::User>(),
        "Get the current authenticated user.",
        "Bearer token only (no additional permission). Returns the caller's `User` including `email`."},
       &UsersApi::users_me},
      {{"users_me_permissions", "get", "/api/v1/users/me/permissions", std::nullopt, group::body<m::auth::UserEffectivePermissionsResponse>(),
        "Effective permissions for the current user (merged server + community roles + virtual owner grants).",
        "Bearer token only. Returns deduplicated permission triples from assigned roles and community ownership."},
       &UsersApi::users_me_permissions},
      {{"users_me_profile_get", "get", "/api/v1/users/me/profile", std::nullopt, group::body<m::identity::UserProfile>(),
        "Get the current user's public profile.",
        "Bearer token only. Returns the caller's `UserProfile` (public fields only; `username` is read-only)."},
       &UsersApi::users_me_profile_get},
      {{"users_me_profile_put", "put", "/api/v1/users/me/profile", group::body<m::auth::UserProfileUpdateRequest>(), group::body<m::identity::UserProfile>(),
        "Update the current user's public profile.",
        "Bearer token only. Body: `UserProfileUpdateRequest` (`description`, `avatar`). Returns the updated `UserProfile`."},
       &UsersApi::users_me_profile_put},
      {{"users_me_communities", "get", "/api/v1/users/me/communities", std::nullopt, group::body<m::community::CommunityListResponse>(),
        "List communities for the current user.",
        "Bearer token only. Returns every community the caller is a member of."},
       &UsersApi::users_me_communities},
      {{"users_me_directmessages", "get", "/api/v1/users/me/directmessages", std::nullopt, group::body<m::chat::DirectMessageRoomListResponse>(),
        "List direct-message rooms for the current user.",
        "Bearer token only. Returns DM rooms where the caller is owner or member."},
       &UsersApi::users_me_directmessages},
      {{"users_me_channels_unread", "get", "/api/v1/users/me/channels/unread", std::nullopt, group::body<m::read_cursor::ChannelUnreadListResponse>(),
        "Get channel chat unread summaries for the current user.",
        "Bearer token only. Returns `{ \"channels\": [ { communityId, channelId, hasUnread, unreadCount, latestMessageId }, ... ] }` for every accessible chat channel that has at least one message."},
       &UsersApi::users_me_channels_unread},
      {{"users_me_channels_read", "patch", "/api/v1/users/me/channels/read", group::body<m::read_cursor::ChannelReadCursorBatchRequest>(), std::nullopt,
        "Update channel chat read cursors for the current user.",
        "Bearer token only. Accepts `{ \"updates\": [ { communityId, channelId, lastReadMessageId }, ... ] }`. Cursors advance monotonically; the caller must be able to view each channel."},
       &UsersApi::users_me_channels_read},
      {{"users_me_directmessages_unread", "get", "/api/v1/users/me/directmessages/unread", std::nullopt, group::body<m::read_cursor::DirectMessageUnreadListResponse>(),
        "Get direct-message unread summaries for the current user.",
        "Bearer token only. Returns `{ \"rooms\": [ { roomId, hasUnread, unreadCount, latestMessageId }, ... ] }` for every accessible DM room that has at least one message."},
       &UsersApi::users_me_directmessages_unread},
      {{"users_me_directmessages_read", "patch", "/api/v1/users/me/directmessages/read", group::body<m::read_cursor::DirectMessageReadCursorBatchRequest>(), std::nullopt,
        "Update direct-message read cursors for the current user.",
        "Bearer token only. Accepts `{ \"updates\": [ { roomId, lastReadMessageId }, ... ] }`. Cursors advance monotonically; the caller must be able to view each room."},
       &UsersApi::users_me_directmessages_read},
      {{"users_me_update", "put", "/api/v1/users/me", group::body<m::auth::UserUpdateRequest>(), group::body<m::auth::User>(),
        "Update the current user's account fields.",
        "Bearer token only. Accepts `UserUpdateRequest` (`email` only). **Username and status cannot be changed** via this API."},
       &UsersApi::users_me_update},
      {{"users_me_password_update", "put", "/api/v1/users/me/password", group::body<m::auth::UserPasswordUpdateRequest>(), group::body<m::auth::User>(),
        "Set the current user's password.",
        "Bearer token only. Accepts `UserPasswordUpdateRequest` (password 8–1024 characters). Returns the updated `User`."},
       &UsersApi::users_me_password_update},
      {{"users_profile_get", "get", "/api/v1/users/{userRef}/profile", std::nullopt, group::body<m::identity::UserProfile>(),
        "Get a user's public profile.",
        "Bearer token only. Returns `UserProfile` for `userRef`, or **404** when missing."},
       &UsersApi::users_profile_get},
      {{"users_profile_put", "put", "/api/v1/users/{userRef}/profile", group::body<m::auth::UserProfileUpdateRequest>(), group::body<m::identity::UserProfile>(),
        "Update a user's public profile.",
        "Requires `user:setProfile:*`. Same body and response as `PUT /users/me/profile`. Self-service edits must use `/me/profile` only."},
       &UsersApi::users_profile_put},
      {{"users_get", "get", "/api/v1/users/{userRef}", std::nullopt, group::body<m::auth::User>(),
        "Get a user by reference.",
        "Requires `user:view:*`. Returns the `User` including `email`, or **404** when not found."},
       &UsersApi::users_get},
      {{"users_roles", "get", "/api/v1/users/{userRef}/roles", std::nullopt, group::body<m::auth::UserAssignedServerRolesResponse>(),
        "List server roles assigned to a user.",
        "Requires `user:view:*`. Returns `{ \"roles\": [ ServerRole, ... ] }`."},
       &UsersApi::users_roles},
      {{"users_roles_update", "put", "/api/v1/users/{userRef}/roles", group::body<m::auth::UserAssignedServerRolesUpdateRequest>(), group::body<m::auth::UserAssignedServerRolesResponse>(),
        "Replace server roles assigned to a user.",
        "Requires `serverRole:assign:*`. Accepts `{ \"roleIds\": [ ... ] }`, replaces assignments, and returns `{ \"roles\": [ ServerRole, ... ] }`."},
       &UsersApi::users_roles_update},
      {{"users_update", "put", "/api/v1/users/{userRef}", group::body<m::auth::UserUpdateRequest>(), group::body<m::auth::User>(),
        "Update a user's account fields.",
        "Requires `user:update:*`. Same body and response as `PUT /users/me`. **Username and status cannot be changed** via this API."},
       &UsersApi::users_update},
      {{"users_password_update", "put", "/api/v1/users/{userRef}/password", group::body<m::auth::UserPasswordUpdateRequest>(), group::body<m::auth::User>(),
        "Set a user's password.",
        "Requires `user:setPassword:*`. Same body and response as `PUT /users/me/password`."},
       &UsersApi::users_password_update},
      {{"users_delete", "delete", "/api/v1/users/{userRef}", std::nullopt, std::nullopt,
        "Delete a user.",
        "Requires `user:delete:*`. Returns an empty **200** on success, or **404** when not found."},
       &UsersApi::users_delete},
      {{"profiles_list", "get", "/api/v1/users/profiles", std::nullopt, group::body<m::auth::UserProfileListResponse>(),
        "List all public user profiles on the server.",
        "Bearer token only. Returns `{ \"profiles\": [ UserProfile, ... ] }` (public fields only)."},
       &UsersApi::profiles_list},
  };
  // The table is built on the first call, and the language guarantees that this happens once even
  // when several threads arrive together. Later calls return the same constant vector, so the
  // reference can be kept and read from several threads without a lock.
  return table;
}

// The arguments are taken by value and moved into the members, so a caller can hand over its own
// objects or pass copies. Nothing is checked or opened here, and an empty producer is accepted;
// code that publishes has to test for it first. The accessors return const references into this
// object, so it must outlive their use. Among the account operations, the pool serves the database
// calls, the configuration supplies the home server of new accounts and the storage is used to
// complete the caller's community list.
UsersApi::UsersApi(vostrel_db::PoolPtr pool, vostrel_config::VostrelConfig config,
                   vostrel_storage::ObjectStorage storage, std::optional<vostrel_events::ChannelEventsProducer> producer)
    : pool_(std::move(pool)), config_(std::move(config)), storage_(std::move(storage)), producer_(std::move(producer)) {}

}  // namespace vostrel_api::users
