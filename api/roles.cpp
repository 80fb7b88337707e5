/*
 * Serves the server role operations: list, create, read, update, delete and assign to a user. The
 * route table ties each path to a static coroutine, which authenticates the request, reads its
 * input, checks the matching `serverRole` permission and only then calls the store. Store results
 * are mapped to 404, 409 or the shared database failures. Create and update finish by reading the
 * role again, so the client gets the stored state and not an echo of its own body. The handlers
 * share no state but the connection pool.
 */
#include "api/roles.hpp"

#include "api/auth_middleware.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "api/user_ref_path.hpp"
#include "db/server_role.hpp"
#include "models/role.hpp"

namespace vostrel_api::roles {

namespace {

namespace m = vostrel_models;
namespace codes = rest::codes;
namespace messages = rest::messages;
namespace db = vostrel_db::server_role;

using auth_middleware::TokenBasedAuth;
using m::auth::PermissionEntity;

rest::Failure role_not_found() {
  return rest::api_error(404, codes::resource_not_found, messages::server_role_not_found);
}
rest::Failure name_taken() {
  return rest::api_error(409, codes::resource_conflict, messages::server_role_name_taken);
}

template <class E>
rest::Failure store_failure(std::string_view label, const E& error) {
  // Fixes the log target for the whole group; `reply::database_failure` picks between 503 and 500
  // from the error itself.
  return reply::database_failure(kRolesTarget, label, error);
}

rest::Outcome<void> require(const TokenBasedAuth& auth, std::string_view action) {
  // Permissions are checked for the whole entity, never for a single role id: `action` "view"
  // stands for `serverRole:view:*`. The action text must match the permission named in the route's
  // description.
  return rbac::validate_user_has_permission(auth.context, PermissionEntity::ServerRole, action, "*");
}

template <class Body>
rest::Outcome<void> validated(const Body& body) {
  // An empty error set means the body is valid; otherwise all collected errors go out in one
  // report.
  if (auto errors = body.validate(); !errors.empty()) return std::unexpected(rest::validation_error(errors.report()));
  return {};
}

bool unique_violation(const db::ServerRoleRepoError& error) {
  // `pg` can be empty, so it is tested before it is dereferenced. A failure without PostgreSQL
  // details is thus never taken for a name conflict.
  return error.pg && db::is_unique_violation(*error.pg);
}

// The role as stored after a write; no row means it went away under us.
boost::asio::awaitable<rest::Outcome<http::Response>> read_back(const RolesApi& api, m::uuid7::Uuid7 id,
                                                                std::string_view label, unsigned status) {
  // `api` is a reference and `label` a view, and both are used across this suspension. That holds
  // because callers await this coroutine at once, keeping their own handle alive, and pass string
  // literals as labels.
  auto role = co_await db::get_server_role_by_id(api.pool(), id);
  if (!role) co_return std::unexpected(store_failure(label, role.error()));
  // A 500 and not a 404: the write has already succeeded, so a missing row here is not the client
  // naming an unknown role.
  if (!*role) co_return std::unexpected(reply::internal_failure());
  co_return reply::json(to_json(**role), status);
}

}  // namespace

const std::vector<group::Route<RolesApi>>& RolesApi::routes() {
  // Built once, on the first call, and then shared by reference. The names in braces must equal
  // those the handlers ask for, "roleId" and "userRef". The "201" in the create row documents the
  // status that `roles_create` passes to `read_back`, so change both together. Rows with no
  // response body belong to handlers that end in `reply::empty()`.
  static const std::vector<group::Route<RolesApi>> table = {
      {{"roles_list", "get", "/api/v1/roles", std::nullopt, group::body<m::auth::ServerRoleListResponse>(),
        "List all server roles.", "Requires `serverRole:view:*`. Returns every `ServerRole` on the server."},
       &RolesApi::roles_list},
      {{"roles_create", "post", "/api/v1/roles", group::body<m::auth::CreateServerRoleRequest>(),
        group::body<m::auth::ServerRole>(), "Create a server role.",
        "Requires `serverRole:create:*`. Accepts `CreateServerRoleRequest`. Returns **201** with the created "
        "`ServerRole`, or **409** when a role with the same name already exists.",
        true, {}, {}, "201"},
       &RolesApi::roles_create},
      {{"roles_get", "get", "/api/v1/roles/{roleId}", std::nullopt, group::body<m::auth::ServerRole>(),
        "Get a server role by ID.", "Requires `serverRole:view:*`. Returns the `ServerRole`, or **404** when not found."},
       &RolesApi::roles_get},
      {{"roles_update", "put", "/api/v1/roles/{roleId}", group::body<m::auth::UpdateServerRoleRequest>(),
        group::body<m::auth::ServerRole>(), "Update a server role.",
        "Requires `serverRole:update:*`. Accepts `UpdateServerRoleRequest`. Returns the updated `ServerRole`, or "
        "**404** / **409** when not found or the name conflicts."},
       &RolesApi::roles_update},
      {{"roles_delete", "delete", "/api/v1/roles/{roleId}", std::nullopt, std::nullopt, "Delete a server role.",
        "Requires `serverRole:delete:*`. Removes the role from all users and deletes it. Returns an empty **200** "
        "on success, or **404** when not found."},
       &RolesApi::roles_delete},
      {{"roles_assign_user", "put", "/api/v1/roles/{roleId}/users/{userRef}", std::nullopt, std::nullopt,
        "Assign a server role to a user.",
        "Requires `serverRole:assign:*`. Adds the given role to the user identified by `userRef`. Returns an "
        "empty **200** on success, or **404** when the role or user is missing."},
       &RolesApi::roles_assign_user},
  };
  return table;
}

RolesApi::RolesApi(vostrel_db::PoolPtr pool) : pool_(std::move(pool)) {}

RolesApi::Answer RolesApi::roles_list(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  if (auto allowed = require(*auth, "view"); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto roles = co_await db::list_server_roles(api->pool());
  if (!roles) co_return std::unexpected(store_failure("list_server_roles", roles.error()));
  // The list is wrapped in a response object and moved, not copied. An empty list is an ordinary
  // 200.
  co_return reply::json(to_json(m::auth::ServerRoleListResponse{std::move(*roles)}));
}

RolesApi::Answer RolesApi::roles_create(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto body = reply::body_as<m::auth::CreateServerRoleRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The body is parsed before the permission check but validated after it. A caller without the
  // grant therefore sees parse failures, yet never the outcome of `validate()`.
  if (auto allowed = require(*auth, "create"); !allowed) co_return std::unexpected(std::move(allowed.error()));
  if (auto valid = validated(*body); !valid) co_return std::unexpected(std::move(valid.error()));
  auto id = co_await db::insert_server_role(api->pool(), std::move(*body));
  if (!id) {
    // Name uniqueness is left to the database and not queried beforehand, so two simultaneous
    // creates with one name cannot both pass a check and then collide unnoticed.
    if (unique_violation(id.error())) co_return std::unexpected(name_taken());
    co_return std::unexpected(store_failure("insert_server_role", id.error()));
  }
  // The insert yields only the id; the full role for the 201 answer comes from this second query.
  co_return co_await read_back(*api, *id, "get_server_role_by_id after insert", 201);
}

RolesApi::Answer RolesApi::roles_get(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto id = reply::id_path_param(request, "roleId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (auto allowed = require(*auth, "view"); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto role = co_await db::get_server_role_by_id(api->pool(), *id);
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a row exists. Testing them in this order keeps a database failure from being answered as 404.
  if (!role) co_return std::unexpected(store_failure("get_server_role_by_id", role.error()));
  if (!*role) co_return std::unexpected(role_not_found());
  co_return reply::json(to_json(**role));
}

RolesApi::Answer RolesApi::roles_update(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto id = reply::id_path_param(request, "roleId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto body = reply::body_as<m::auth::UpdateServerRoleRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto allowed = require(*auth, "update"); !allowed) co_return std::unexpected(std::move(allowed.error()));
  if (auto valid = validated(*body); !valid) co_return std::unexpected(std::move(valid.error()));
  auto changed = co_await db::update_server_role(api->pool(), *id, std::move(*body));
  if (!changed) {
    // Renaming a role to a name in use ends here, with the same 409 as on create.
    if (unique_violation(changed.error())) co_return std::unexpected(name_taken());
    co_return std::unexpected(store_failure("update_server_role", changed.error()));
  }
  // A successful statement that matched no role gives false. This must come before `read_back`,
  // which would answer the same missing role with 500.
  if (!*changed) co_return std::unexpected(role_not_found());
  co_return co_await read_back(*api, *id, "get_server_role_by_id after update", 200);
}

RolesApi::Answer RolesApi::roles_delete(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto id = reply::id_path_param(request, "roleId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (auto allowed = require(*auth, "delete"); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto deleted = co_await db::delete_server_role(api->pool(), *id);
  // SQLSTATE 23503 is PostgreSQL's foreign key violation. As with name conflicts, `pg` is tested
  // before it is read, and other errors fall through to the general failure.
  if (!deleted) {
    // A federated server still names the role as its default; the role stays.
    if (deleted.error().pg && vostrel_db::has_sqlstate(*deleted.error().pg, "23503")) {
      co_return std::unexpected(rest::api_error(409, codes::resource_conflict, messages::conflict));
    }
    co_return std::unexpected(store_failure("delete_server_role", deleted.error()));
  }
  // False means there was no such role, so deleting the same id a second time gives 404.
  if (!*deleted) co_return std::unexpected(role_not_found());
  co_return reply::empty();
}

RolesApi::Answer RolesApi::roles_assign_user(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto id = reply::id_path_param(request, "roleId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Only fetches the raw text; it is parsed after the permission check, so a malformed user
  // reference is reported only to callers who may assign roles. The role id, in contrast, is
  // parsed before that check.
  auto raw = rest::path_param(request, "userRef");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (auto allowed = require(*auth, "assign"); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto target = user_ref_path::user_ref_from_path_param(*raw);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The store takes the user in the text form made by `to_at_string()`, not the raw path text, and
  // resolves it itself.
  auto assigned = co_await db::assign_server_role_to_user(api->pool(), target->to_at_string(), *id);
  if (!assigned) {
    // Here the missing case arrives as an error kind, not as a false value as in update and
    // delete. One kind covers both role and user, so the 404 cannot say which was missing.
    if (assigned.error().kind == db::ServerRoleRepoErrorKind::RoleOrUserNotFound) {
      co_return std::unexpected(
          rest::api_error(404, codes::resource_not_found, messages::server_role_or_user_not_found));
    }
    co_return std::unexpected(store_failure("assign_server_role_to_user", assigned.error()));
  }
  co_return reply::empty();
}

}  // namespace vostrel_api::roles
