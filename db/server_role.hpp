#pragma once
// Server-wide roles, their grants to users and the effective server permissions of a user.
// Every operation holds one pooled connection for its duration.

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "db/txn.hpp"
#include "models/auth.hpp"
#include "models/identity.hpp"
#include "models/role.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::server_role {

using vostrel_models::auth::CreateServerRoleRequest;
using vostrel_models::auth::Permission;
using vostrel_models::auth::ServerRole;
using vostrel_models::uuid7::Uuid7;

enum class ServerRoleRepoErrorKind { Pool, Postgres, Json, RoleOrUserNotFound };

struct ServerRoleRepoError : RepoError<ServerRoleRepoErrorKind> {
  using Kind = ServerRoleRepoErrorKind;
  using RepoError::RepoError;
  // "pool: ", "postgres: ", "json: " and the cause, or "role or user not found".
  std::string text() const;
};

// A new role with a fresh Uuid7 and the current time; a taken name fails with Postgres
// carrying SQLSTATE 23505. The request is not validated here.
boost::asio::awaitable<std::expected<Uuid7, ServerRoleRepoError>> insert_server_role(
    PoolPtr pool, CreateServerRoleRequest request);

boost::asio::awaitable<std::expected<std::optional<ServerRole>, ServerRoleRepoError>> get_server_role_by_id(
    PoolPtr pool, Uuid7 id);

// Every role by name ascending.
boost::asio::awaitable<std::expected<std::vector<ServerRole>, ServerRoleRepoError>> list_server_roles(PoolPtr pool);

// Replaces name, description and permissions; false when no role has the id. A taken name
// fails with Postgres carrying SQLSTATE 23505.
boost::asio::awaitable<std::expected<bool, ServerRoleRepoError>> update_server_role(
    PoolPtr pool, Uuid7 id, vostrel_models::auth::UpdateServerRoleRequest request);

// False when no role has the id. A role still named as a federated server's default role
// fails with Postgres carrying SQLSTATE 23503 and stays.
boost::asio::awaitable<std::expected<bool, ServerRoleRepoError>> delete_server_role(PoolPtr pool, Uuid7 id);

// The user's roles by name ascending; empty for an unknown user.
boost::asio::awaitable<std::expected<std::vector<ServerRole>, ServerRoleRepoError>>
list_assigned_server_roles_for_user(PoolPtr pool, std::string user_ref);

// Every grant of every role of the user, concatenated in row order; repeats stay.
boost::asio::awaitable<std::expected<std::vector<Permission>, ServerRoleRepoError>>
list_effective_server_permissions(PoolPtr pool, std::string user_ref);

// Grants one role; an existing grant is no error. RoleOrUserNotFound when either is missing
// (the role is checked first).
boost::asio::awaitable<std::expected<void, ServerRoleRepoError>> assign_server_role_to_user(
    PoolPtr pool, std::string user_ref, Uuid7 role_id);

// Leaves the user holding exactly these roles (repeats dropped), in one transaction;
// RoleOrUserNotFound changes nothing.
boost::asio::awaitable<std::expected<void, ServerRoleRepoError>> replace_server_roles_for_user(
    PoolPtr pool, std::string user_ref, std::vector<Uuid7> role_ids);

boost::asio::awaitable<std::expected<bool, PgError>> role_exists(PooledConnection& conn, Uuid7 role_id);
boost::asio::awaitable<std::expected<bool, PgError>> role_exists(Transaction& tx, Uuid7 role_id);
boost::asio::awaitable<std::expected<bool, PgError>> user_exists(PooledConnection& conn, std::string user_ref);
boost::asio::awaitable<std::expected<bool, PgError>> user_exists(Transaction& tx, std::string user_ref);

// Reads `permissions` first (Json when it is not an array of permissions), then the rest.
std::expected<ServerRole, ServerRoleRepoError> row_to_server_role(const Row& row);

// A JSONB permission column as a list; the error is the decoder's text.
std::expected<std::vector<Permission>, std::string> decode_permissions(const Row& row, std::string_view column);

// The columns server and community roles share (permissions, decoded first, then id, name,
// description, date_created) into a role of either kind.
template <class Role>
std::expected<Role, RowError> read_role_row(const Row& row) {
  auto permissions = decode_permissions(row, "permissions");
  if (!permissions) return std::unexpected(RowError{std::nullopt, std::move(permissions.error())});
  auto id = row.uuid("id");
  if (!id) return std::unexpected(RowError{id.error(), {}});
  auto name = row.text("name");
  if (!name) return std::unexpected(RowError{name.error(), {}});
  auto description = row.opt_text("description");
  if (!description) return std::unexpected(RowError{description.error(), {}});
  auto created = row.timestamptz("date_created");
  if (!created) return std::unexpected(RowError{created.error(), {}});
  Role role;
  role.id = Uuid7(*id);
  role.name = std::move(*name);
  role.description = std::move(*description);
  role.date_created = *created;
  role.permissions = std::move(*permissions);
  return role;
}

// Grants by user, for the statements that list several users' roles.
using UserGrants = std::unordered_map<vostrel_models::identity::UserRef, std::vector<Permission>>;

// Appends each row's `permissions` to the entry of its user (`username`, `home_server`), in row
// order, creating entries as needed.
std::expected<void, RowError> collect_user_grants(const QueryResult& rows, UserGrants& into);

using vostrel_db::is_unique_violation;

}  // namespace vostrel_db::server_role
