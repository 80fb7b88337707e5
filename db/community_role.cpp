#include "db/community_role.hpp"

#include "db/community.hpp"
#include "db/server_role.hpp"
#include "models/core_json.hpp"
#include "models/permission_validity.hpp"

namespace vostrel_db::community_role {

using boost::asio::awaitable;
using E = CommunityRoleRepoError;
using vostrel_models::auth::PermissionEntity;
namespace validity = vostrel_models::auth::permission_validity;

namespace {
Timestamp now_micros() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}
constexpr std::string_view kInsertRole =
    "INSERT INTO community_roles (community_id, id, name, description, date_created, permissions) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
}  // namespace

std::string CommunityRoleRepoError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::Json: return "json: " + cause;
    case Kind::RoleOrUserNotFound: return "role or user not found";
    case Kind::NotCommunityMember: return "not a community member";
    case Kind::InvalidPermissions: return "invalid community role permissions";
  }
  return cause;
}

Uuid7 new_non_default_community_role_id() {
  for (;;) {
    auto id = Uuid7::generate();
    if (!id.is_nil()) return id;
  }
}

std::expected<std::vector<Permission>, E> prepare_community_role_permissions(const Uuid7& community_id,
                                                                            std::vector<Permission> permissions) {
  const auto cid = community_id.to_base62();
  auto normalized = validity::normalize_community_role_permissions(cid, std::move(permissions));
  if (validity::validate_community_permission_list_for_community(cid, normalized))
    return std::unexpected(E(E::Kind::InvalidPermissions));
  return normalized;
}

std::expected<std::vector<Permission>, E> default_community_member_role_permissions(const Uuid7& community_id) {
  std::vector<Permission> list{Permission{PermissionEntity::Community, "view", community_id.to_base62()}};
  if (validity::validate_community_permission_list(list)) return std::unexpected(E(E::Kind::InvalidPermissions));
  return list;
}

std::vector<Permission> merge_default_role_mandatory_community_view(std::vector<Permission> permissions,
                                                                    std::string_view community_id) {
  for (const auto& p : permissions)
    if (p.entity == PermissionEntity::Community && p.action == "view" && p.instance == community_id) return permissions;
  permissions.push_back(Permission{PermissionEntity::Community, "view", std::string(community_id)});
  return permissions;
}

awaitable<std::expected<void, E>> insert_default_community_role_for_community_txn(Transaction& tx,
                                                                                  Uuid7 community_id) {
  const auto created = now_micros();
  auto perms = default_community_member_role_permissions(community_id);
  if (!perms) co_return std::unexpected(perms.error());
  auto json = vostrel_models::auth::permissions_to_stored(*perms);
  auto r = co_await tx.query(std::string(kInsertRole),
                             params(Param::uuid(community_id.bytes()), Param::uuid(Uuid7::nil().bytes()),
                                    Param::text("Default Role"), Param::opt_text(std::nullopt),
                                    Param::timestamptz(created), Param::jsonb(json)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return std::expected<void, E>{};
}

awaitable<std::expected<Uuid7, E>> insert_community_role(PoolPtr pool, Uuid7 community_id,
                                                         CreateCommunityRoleRequest request) {
  auto perms = prepare_community_role_permissions(community_id, request.permissions);
  if (!perms) co_return std::unexpected(perms.error());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  const auto id = new_non_default_community_role_id();
  const auto created = now_micros();
  auto json = vostrel_models::auth::permissions_to_stored(*perms);
  auto r = co_await conn->query(std::string(kInsertRole),
                                params(Param::uuid(community_id.bytes()), Param::uuid(id.bytes()),
                                       Param::text(request.name), Param::opt_text(request.description),
                                       Param::timestamptz(created), Param::jsonb(json)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return id;
}

awaitable<std::expected<bool, PgError>> community_role_exists_in_community(PooledConnection& conn, Uuid7 community_id,
                                                                          Uuid7 role_id) {
  auto r = co_await conn.query(
      "SELECT EXISTS(SELECT 1 FROM community_roles WHERE community_id = $1 AND id = $2) AS e",
      params(Param::uuid(community_id.bytes()), Param::uuid(role_id.bytes())));
  if (!r) co_return std::unexpected(r.error());
  if (r->size() != 1)
    co_return std::unexpected(PgError{PgError::Kind::Decode, "query returned an unexpected number of rows", {}});
  co_return r->row(0).boolean("e");
}

awaitable<std::expected<void, E>> assign_community_role_to_user(PoolPtr pool, Uuid7 community_id, Uuid7 role_id,
                                                                std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto role = co_await community_role_exists_in_community(*conn, community_id, role_id);
  if (!role) co_return std::unexpected(E(role.error()));
  if (!*role) co_return std::unexpected(E(E::Kind::RoleOrUserNotFound));
  auto user = co_await server_role::user_exists(*conn, user_ref);
  if (!user) co_return std::unexpected(E(user.error()));
  if (!*user) co_return std::unexpected(E(E::Kind::RoleOrUserNotFound));
  auto r = co_await conn->query(
      "INSERT INTO user_community_roles (user_ref, community_id, role_id) VALUES ($1, $2, $3) "
      "ON CONFLICT (user_ref, community_id, role_id) DO NOTHING",
      params(Param::text(user_ref), Param::uuid(community_id.bytes()), Param::uuid(role_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return std::expected<void, E>{};
}

awaitable<std::expected<std::vector<Permission>, E>> list_effective_community_permissions(PoolPtr pool,
                                                                                          std::string user_ref) {
  std::vector<Permission> out;
  {
    // Released before the ownership lookup takes its own connection.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(E(conn.error()));
    auto rows = co_await conn->query(
        "SELECT cr.permissions FROM user_community_roles ucr INNER JOIN community_roles cr "
        "ON cr.community_id = ucr.community_id AND cr.id = ucr.role_id WHERE ucr.user_ref = $1",
        params(Param::text(user_ref)));
    if (!rows) co_return std::unexpected(E(rows.error()));
    for (int i = 0; i < rows->size(); ++i) {
      auto grants = server_role::decode_permissions(rows->row(i), "permissions");
      if (!grants) co_return std::unexpected(E(E::Kind::Json, grants.error()));
      out.insert(out.end(), std::make_move_iterator(grants->begin()), std::make_move_iterator(grants->end()));
    }
  }
  auto owned = co_await community::list_community_ids_owned_by_user(pool, user_ref);
  if (!owned) {
    // Case for case: the ownership lookup fails only as Pool or Postgres.
    const auto& e = owned.error();
    E converted(E::Kind::Postgres, e.cause);
    converted.pg = e.pg;
    converted.unavailable = e.unavailable;
    if (e.kind == community::CommunityRepoError::Kind::Pool) converted.kind = E::Kind::Pool;
    if (e.kind == community::CommunityRepoError::Kind::Json) converted.kind = E::Kind::Json;
    co_return std::unexpected(std::move(converted));
  }
  for (const auto& id : *owned) {
    auto grants = validity::community_owner_virtual_permissions(id);
    out.insert(out.end(), std::make_move_iterator(grants.begin()), std::make_move_iterator(grants.end()));
  }
  co_return out;
}

}  // namespace vostrel_db::community_role
