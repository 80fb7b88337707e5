#pragma once
// Roles defined inside one community and their assignment to users. Every community has a
// default member role with the nil id, created with the community.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "db/txn.hpp"
#include "models/auth.hpp"
#include "models/role.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::community_role {

using vostrel_models::auth::CreateCommunityRoleRequest;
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

boost::asio::awaitable<std::expected<bool, PgError>> community_role_exists_in_community(PooledConnection& conn,
                                                                                       Uuid7 community_id,
                                                                                       Uuid7 role_id);

// RoleOrUserNotFound when the role is not in this community or the user does not exist;
// an existing assignment is no error. Membership plays no part.
boost::asio::awaitable<std::expected<void, CommunityRoleRepoError>> assign_community_role_to_user(
    PoolPtr pool, Uuid7 community_id, Uuid7 role_id, std::string user_ref);

// The grants of every community role assigned to the user (rows in the order returned), then the
// owner grants of each community the user owns. Repeats are kept; callers remove them.
boost::asio::awaitable<std::expected<std::vector<Permission>, CommunityRoleRepoError>>
list_effective_community_permissions(PoolPtr pool, std::string user_ref);

}  // namespace vostrel_db::community_role
