/*
 * Answers which permissions the caller holds and which server roles a user is assigned, and
 * replaces those roles. The permission answer comes straight from the request's authentication
 * context, while the role operations go to the database after a grant check. Both role operations
 * check the grant before they interpret the user reference, so a caller without it gets the same
 * refusal for a well formed and a malformed reference.
 */
#include "api/auth_middleware.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "api/user_ref_path.hpp"
#include "api/users.hpp"
#include "db/server_role.hpp"
#include "models/account.hpp"
#include "models/role.hpp"

namespace vostrel_api::users {

namespace {

using auth_middleware::TokenBasedAuth;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::auth::UserAssignedServerRolesResponse;
using vostrel_models::auth::UserAssignedServerRolesUpdateRequest;
using vostrel_models::auth::UserEffectivePermissionsResponse;

}  // namespace

// The grants the middleware merged for this very request; nothing is read again.
UsersApi::Answer UsersApi::users_me_permissions(Self, http::Request request) {
  // The handler leaves its first parameter unnamed because it needs nothing from the API object:
  // the context built here already holds the permissions.
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  co_return reply::json(to_json(UserEffectivePermissionsResponse{auth->context.permissions.list()}));
}

UsersApi::Answer UsersApi::users_roles(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto raw = rest::path_param(request, "userRef");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // Reading another user's roles takes the view grant on users, whereas changing them below takes
  // the assign grant on server roles.
  if (auto allowed = rbac::validate_user_has_permission(auth->context, PermissionEntity::User, "view", "*");
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto target = user_ref_path::user_ref_from_path_param(*raw);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // An unknown user simply holds no roles.
  auto list =
      vostrel_db::server_role::list_assigned_server_roles_for_user(api->pool(), target->to_at_string());
  auto roles = co_await std::move(list);
  if (!roles) {
    co_return std::unexpected(
        reply::database_failure(kTarget, "list_assigned_server_roles_for_user", roles.error()));
  }
  co_return reply::json(to_json(UserAssignedServerRolesResponse{std::move(*roles)}));
}

// Replaces the whole set of assigned roles and answers with the set as it stands afterwards.
UsersApi::Answer UsersApi::users_roles_update(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto raw = rest::path_param(request, "userRef");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto body = reply::body_as<UserAssignedServerRolesUpdateRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto allowed =
          rbac::validate_user_has_permission(auth->context, PermissionEntity::ServerRole, "assign", "*");
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto target = user_ref_path::user_ref_from_path_param(*raw);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Kept as a named string because both the replacement and the read after it need it.
  const std::string ref = target->to_at_string();

  // The repository sorts the ids by value and drops repeats, so one id spelled twice counts once.
  using Kind = vostrel_db::server_role::ServerRoleRepoErrorKind;
  auto replace =
      vostrel_db::server_role::replace_server_roles_for_user(api->pool(), ref, std::move(body->role_ids));
  auto replaced = co_await std::move(replace);
  if (!replaced) {
    // This kind is the client's mistake and becomes a 404; any other kind is answered as a
    // database failure.
    if (replaced.error().kind == Kind::RoleOrUserNotFound) {
      co_return std::unexpected(rest::api_error(404, rest::codes::resource_not_found,
                                                rest::messages::server_role_or_user_not_found));
    }
    co_return std::unexpected(
        reply::database_failure(kTarget, "replace_server_roles_for_user", replaced.error()));
  }
  // The roles are read again after the replacement, so the answer shows what is stored and not
  // what was sent. The log label differs from that of the plain read, which tells the two failures
  // apart.
  auto list = vostrel_db::server_role::list_assigned_server_roles_for_user(api->pool(), ref);
  auto roles = co_await std::move(list);
  if (!roles) {
    co_return std::unexpected(reply::database_failure(
        kTarget, "list_assigned_server_roles_for_user after replace", roles.error()));
  }
  co_return reply::json(to_json(UserAssignedServerRolesResponse{std::move(*roles)}));
}

}  // namespace vostrel_api::users
