#pragma once
// Roles defined inside one community and their assignment to users. Every community has a
// default member role with the nil id, created with the community.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "db/server_role.hpp"
#include "db/txn.hpp"
#include "models/auth.hpp"
#include "models/identity.hpp"
#include "models/role.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::community_role {

using vostrel_models::auth::CommunityRole;
using vostrel_models::auth::CreateCommunityRoleRequest;
using vostrel_models::auth::UpdateCommunityRoleRequest;
using vostrel_models::identity::UserRef;
using vostrel_models::auth::Permission;
using vostrel_models::uuid7::Uuid7;

enum class CommunityRoleRepoErrorKind { Pool, Postgres, Json, RoleOrUserNotFound, NotCommunityMember, InvalidPermissions };

struct CommunityRoleRepoError : RepoError<CommunityRoleRepoErrorKind> {
  using Kind = CommunityRoleRepoErrorKind;
  using RepoError::RepoError;
  // "pool: ", "postgres: ", "json: " and the cause; "role or user not found",
  // "not a community member", "invalid community role permissions".
  std::string text() const;
};

using vostrel_db::is_unique_violation;

// A fresh time-based id, drawn again while it is the nil id.
Uuid7 new_non_default_community_role_id();

// The list rewritten into the community and checked for community roles; InvalidPermissions
// when the check fails (its message is not carried).
std::expected<std::vector<Permission>, CommunityRoleRepoError> prepare_community_role_permissions(
    const Uuid7& community_id, std::vector<Permission> permissions);

// (community, "view", the community id in base62), checked.
std::expected<std::vector<Permission>, CommunityRoleRepoError> default_community_member_role_permissions(
    const Uuid7& community_id);

// Appends (community, "view", community_id) unless the list holds it already.
std::vector<Permission> merge_default_role_mandatory_community_view(std::vector<Permission> permissions,
                                                                    std::string_view community_id);

// The default role ("Default Role", nil id) inside the community's creating transaction.
boost::asio::awaitable<std::expected<void, CommunityRoleRepoError>> insert_default_community_role_for_community_txn(
    Transaction& tx, Uuid7 community_id);

// A new role with normalised grants; a taken name fails with Postgres, SQLSTATE 23505.
boost::asio::awaitable<std::expected<Uuid7, CommunityRoleRepoError>> insert_community_role(
    PoolPtr pool, Uuid7 community_id, CreateCommunityRoleRequest request);

// Columns id, name, description, date_created, permissions; `permissions` is decoded first
// (Json when it is not an array of permissions).
std::expected<CommunityRole, CommunityRoleRepoError> row_to_community_role(const Row& row);

// The community's roles by name ascending.
boost::asio::awaitable<std::expected<std::vector<CommunityRole>, CommunityRoleRepoError>> list_community_roles(
    PoolPtr pool, Uuid7 community_id);

// The role, or none.
boost::asio::awaitable<std::expected<std::optional<CommunityRole>, CommunityRoleRepoError>>
get_community_role_by_id(PoolPtr pool, Uuid7 community_id, Uuid7 role_id);

// Replaces name, description and grants (normalised; the default role keeps its mandatory
// community view). False when no such role; the creation time never changes.
boost::asio::awaitable<std::expected<bool, CommunityRoleRepoError>> update_community_role(
    PoolPtr pool, Uuid7 community_id, Uuid7 role_id, UpdateCommunityRoleRequest request);

// The number of roles deleted (0 or 1); the assignments go with it. The default role is not
// refused here.
boost::asio::awaitable<std::expected<std::uint64_t, CommunityRoleRepoError>> delete_community_role(
    PoolPtr pool, Uuid7 community_id, Uuid7 role_id);

boost::asio::awaitable<std::expected<bool, PgError>> community_role_exists_in_community(PooledConnection& conn,
                                                                                       Uuid7 community_id,
                                                                                       Uuid7 role_id);

// RoleOrUserNotFound when the role is not in this community or the user does not exist;
// an existing assignment is no error. Membership plays no part.
boost::asio::awaitable<std::expected<void, CommunityRoleRepoError>> assign_community_role_to_user(
    PoolPtr pool, Uuid7 community_id, Uuid7 role_id, std::string user_ref);

// The roles assigned to the user in the community, by name ascending.
boost::asio::awaitable<std::expected<std::vector<CommunityRole>, CommunityRoleRepoError>>
list_assigned_community_roles_for_user(PoolPtr pool, Uuid7 community_id, std::string user_ref);

// Leaves the member holding exactly `role_ids` (each listed once) in the community, in one
// transaction: NotCommunityMember for a non-member, RoleOrUserNotFound for an unknown user, a
// role of another community or a repeated id; nothing changes on any failure. The default role
// is replaced like any other. The roles the member holds afterwards, by name ascending, as the
// transaction wrote them.
boost::asio::awaitable<std::expected<std::vector<CommunityRole>, CommunityRoleRepoError>> replace_community_roles_for_user(
    PoolPtr pool, Uuid7 community_id, std::string user_ref, std::vector<Uuid7> role_ids);

// The grants of every community role assigned to the user (rows in the order returned), then the
// owner grants of each community the user owns. Repeats are kept; callers remove them.
boost::asio::awaitable<std::expected<std::vector<Permission>, CommunityRoleRepoError>>
list_effective_community_permissions(PoolPtr pool, std::string user_ref);

using server_role::UserGrants;

// Each listed user's community-role grants in the community, and the owner grants for the owner
// when listed (after the role grants); users without any grant have no entry. Two or three
// statements on one connection whatever the number of users; none for an empty list.
boost::asio::awaitable<std::expected<UserGrants, CommunityRoleRepoError>>
list_effective_community_permissions_for_users_in_community(PoolPtr pool, Uuid7 community_id,
                                                            std::vector<std::string> user_refs);

}  // namespace vostrel_db::community_role
