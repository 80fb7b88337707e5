/*
 * Stores the roles of a community and their assignment to users in PostgreSQL, and works out the
 * grants that follow from them. A role's grants go through normalisation and validation before
 * they are written as JSON, and they come back through a row decoder shared with the server roles.
 * The nil id marks a community's default role, so ids for other roles must differ from it, and
 * updating the nil role puts back its mandatory view grant. Most calls take one connection from
 * the pool; creating the default role joins the caller's transaction, and replacing a user's roles
 * opens its own. Effective permissions combine the stored grants of assigned roles with owner
 * grants that are computed on the spot. Failures travel as values, with errors from the pool, the
 * statements and the decoding turned into one error type.
 */
#include "db/community_role.hpp"

#include <algorithm>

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
// The system clock can be finer than a microsecond, while a PostgreSQL timestamptz keeps
// microseconds. Cutting the value here, for example .123456789 s to .123456 s, means the stored
// time equals the one computed.
Timestamp now_micros() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}
// The trailing space matters, as callers append their WHERE clause directly. The column names must
// stay those that row_to_community_role reads.
constexpr std::string_view kRoleColumns = "SELECT id, name, description, date_created, permissions FROM community_roles ";
// Shared by the default role and ordinary roles. Both callers list their parameters in exactly
// this order, so a change to the columns has to be made in both.
constexpr std::string_view kInsertRole =
    "INSERT INTO community_roles (community_id, id, name, description, date_created, permissions) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
// A failure of the community module's ownership lookups, case for case (Pool, Postgres, Json).
E from_community_error(const community::CommunityRepoError& e) {
  // Starts out as Postgres and is corrected below for the other two kinds, so a kind added to the
  // community module later would be reported as Postgres until it gets a line here.
  E converted(E::Kind::Postgres, e.cause);
  converted.pg = e.pg;
  converted.unavailable = e.unavailable;
  if (e.kind == community::CommunityRepoError::Kind::Pool) converted.kind = E::Kind::Pool;
  if (e.kind == community::CommunityRepoError::Kind::Json) converted.kind = E::Kind::Json;
  return converted;
}

// A row can fail in two ways: a column could not be read, in which case pg is set and wins, or the
// permissions JSON did not decode, in which case the json text becomes the cause.
E from_row_error(RowError e) {
  if (e.pg) return E(*e.pg);
  return E(E::Kind::Json, std::move(e.json));
}

// For queries that select the permissions column alone, where row_to_community_role would look for
// columns that are not there.
std::expected<std::vector<Permission>, E> decode_grants(const Row& row) {
  auto grants = server_role::decode_permissions(row, "permissions");
  if (!grants) return std::unexpected(E(E::Kind::Json, grants.error()));
  return std::move(*grants);
}

// The parameters are taken by value on purpose. Two callers return this awaitable without awaiting
// it, so their own locals are gone before the body runs; the pool, SQL and arguments must live in
// this coroutine's frame, and references would dangle.
awaitable<std::expected<std::vector<CommunityRole>, E>> select_roles(PoolPtr pool, std::string sql,
                                                                     std::vector<Param> args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::move(sql), std::move(args));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return map_rows<CommunityRole, E>(*r, row_to_community_role);
}

}  // namespace

// The last three kinds are decided by this module's own checks and have a fixed text, so any cause
// set on them is not shown.
std::string CommunityRoleRepoError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::Json: return "json: " + cause;
    case Kind::RoleOrUserNotFound: return "role or user not found";
    case Kind::NotCommunityMember: return "not a community member";
    case Kind::InvalidPermissions: return "invalid community role permissions";
  }
  // Reached if kind holds a value outside the enumeration; without it the function would end with
  // no return value.
  return cause;
}

// The nil id is how update_community_role recognises the default role, so an ordinary role stored
// under it would be treated as that role.
Uuid7 new_non_default_community_role_id() {
  for (;;) {
    auto id = Uuid7::generate();
    if (!id.is_nil()) return id;
  }
}

// Normalises first and validates the result, so the check applies to the list that will be stored
// and not to the one the caller sent. The community id is passed in base62 because that is the
// form a permission's instance takes.
std::expected<std::vector<Permission>, E> prepare_community_role_permissions(const Uuid7& community_id,
                                                                            std::vector<Permission> permissions) {
  const auto cid = community_id.to_base62();
  auto normalized = validity::normalize_community_role_permissions(cid, std::move(permissions));
  // The validator's result tests true when it has found a problem, so this branch is the
  // rejection.
  if (validity::validate_community_permission_list_for_community(cid, normalized))
    return std::unexpected(E(E::Kind::InvalidPermissions));
  return normalized;
}

std::expected<std::vector<Permission>, E> default_community_member_role_permissions(const Uuid7& community_id) {
  std::vector<Permission> list{Permission{PermissionEntity::Community, "view", community_id.to_base62()}};
  if (validity::validate_community_permission_list(list)) return std::unexpected(E(E::Kind::InvalidPermissions));
  return list;
}

// Only an exact match of entity, action and instance counts as present. For community "abc", a
// list holding view on "xyz" still gets view on "abc" appended, while one that holds view on "abc"
// comes back unchanged and without a second copy.
std::vector<Permission> merge_default_role_mandatory_community_view(std::vector<Permission> permissions,
                                                                    std::string_view community_id) {
  for (const auto& p : permissions)
    if (p.entity == PermissionEntity::Community && p.action == "view" && p.instance == community_id) return permissions;
  permissions.push_back(Permission{PermissionEntity::Community, "view", std::string(community_id)});
  return permissions;
}

// Runs on the caller's open transaction and does not commit, so the role is stored or dropped
// together with whatever else that transaction writes. On an error the caller has to end the
// transaction.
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
  // Checked before a connection is acquired, so a request with bad permissions is refused without
  // touching the pool.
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

// Works on a connection the caller already holds, and returns the plain PgError for the caller to
// wrap.
awaitable<std::expected<bool, PgError>> community_role_exists_in_community(PooledConnection& conn, Uuid7 community_id,
                                                                          Uuid7 role_id) {
  auto r = co_await conn.query(
      "SELECT EXISTS(SELECT 1 FROM community_roles WHERE community_id = $1 AND id = $2) AS e",
      params(Param::uuid(community_id.bytes()), Param::uuid(role_id.bytes())));
  if (!r) co_return std::unexpected(r.error());
  // SELECT EXISTS yields exactly one row, so any other count means the answer cannot be read and
  // is reported as a decode error, not as "no such role".
  if (r->size() != 1)
    co_return std::unexpected(PgError{PgError::Kind::Decode, "query returned an unexpected number of rows", {}});
  co_return r->row(0).boolean("e");
}

awaitable<std::expected<void, E>> assign_community_role_to_user(PoolPtr pool, Uuid7 community_id, Uuid7 role_id,
                                                                std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Both checks and the insert share the connection acquired above, so this call does not hold one
  // connection while waiting for another. A missing role and a missing user give the same error,
  // and the caller cannot tell them apart.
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
  // The affected row count is ignored on purpose: it is 0 when the assignment was there already,
  // which counts as success.
  if (!r) co_return std::unexpected(E(r.error()));
  co_return std::expected<void, E>{};
}

// Also passed to map_rows as the per-row converter, so its signature has to fit that use.
std::expected<CommunityRole, E> row_to_community_role(const Row& row) {
  auto role = server_role::read_role_row<CommunityRole>(row);
  if (!role) return std::unexpected(from_row_error(std::move(role.error())));
  return std::move(*role);
}

awaitable<std::expected<std::vector<CommunityRole>, E>> list_community_roles(PoolPtr pool, Uuid7 community_id) {
  return select_roles(std::move(pool), std::string(kRoleColumns) + "WHERE community_id = $1 ORDER BY name ASC",
                      params(Param::uuid(community_id.bytes())));
}

awaitable<std::expected<std::optional<CommunityRole>, E>> get_community_role_by_id(PoolPtr pool, Uuid7 community_id,
                                                                                   Uuid7 role_id) {
  auto roles = co_await select_roles(std::move(pool),
                                     std::string(kRoleColumns) + "WHERE community_id = $1 AND id = $2",
                                     params(Param::uuid(community_id.bytes()), Param::uuid(role_id.bytes())));
  if (!roles) co_return std::unexpected(std::move(roles.error()));
  // No matching row is a success holding an empty optional, which keeps "not found" apart from a
  // failed query.
  if (roles->empty()) co_return std::optional<CommunityRole>{};
  co_return std::optional<CommunityRole>(std::move(roles->front()));
}

awaitable<std::expected<bool, E>> update_community_role(PoolPtr pool, Uuid7 community_id, Uuid7 role_id,
                                                        UpdateCommunityRoleRequest request) {
  // Only the permissions are moved out; name and description are still read from the request
  // further down.
  auto grants = std::move(request.permissions);
  // The view grant is added before the list is prepared, so it passes through the same
  // normalisation and validation as the rest. Merging afterwards would store a list that had not
  // been checked as a whole.
  if (role_id.is_nil()) grants = merge_default_role_mandatory_community_view(std::move(grants), community_id.to_base62());
  auto perms = prepare_community_role_permissions(community_id, std::move(grants));
  if (!perms) co_return std::unexpected(perms.error());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto json = vostrel_models::auth::permissions_to_stored(*perms);
  auto r = co_await conn->query(
      "UPDATE community_roles SET name = $3, description = $4, permissions = $5 WHERE community_id = $1 AND id = $2",
      params(Param::uuid(community_id.bytes()), Param::uuid(role_id.bytes()), Param::text(request.name),
             Param::opt_text(request.description), Param::jsonb(json)));
  if (!r) co_return std::unexpected(E(r.error()));
  // PostgreSQL counts the rows matched, not the rows whose values differ, so saving a role
  // unchanged still returns true.
  co_return r->affected_rows() > 0;
}

awaitable<std::expected<std::uint64_t, E>> delete_community_role(PoolPtr pool, Uuid7 community_id, Uuid7 role_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Matching on both ids means that a role of another community is left alone and gives a count of
  // 0, not an error.
  auto r = co_await conn->query("DELETE FROM community_roles WHERE community_id = $1 AND id = $2",
                                params(Param::uuid(community_id.bytes()), Param::uuid(role_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows();
}

awaitable<std::expected<std::vector<CommunityRole>, E>> list_assigned_community_roles_for_user(PoolPtr pool,
                                                                                               Uuid7 community_id,
                                                                                               std::string user_ref) {
  // The join needs the community id as well as the role id. Default roles share the nil id across
  // communities, so joining on the role id alone would bring in the default role of every
  // community.
  return select_roles(std::move(pool),
                      "SELECT cr.id, cr.name, cr.description, cr.date_created, cr.permissions "
                      "FROM user_community_roles ucr INNER JOIN community_roles cr "
                      "ON cr.community_id = ucr.community_id AND cr.id = ucr.role_id "
                      "WHERE ucr.community_id = $1 AND ucr.user_ref = $2 ORDER BY cr.name ASC",
                      params(Param::uuid(community_id.bytes()), Param::text(user_ref)));
}

namespace {

using ReplaceOutcome = TxnOutcome<std::vector<CommunityRole>, E>;

// Failures leave here in two forms: a failed statement or unreadable row as an unexpected value,
// and a refusal by one of the checks as ReplaceOutcome::Err. The reference parameters must outlive
// the coroutine, which holds because the caller awaits it at once.
awaitable<std::expected<ReplaceOutcome, E>> replace_body(Transaction& tx, Uuid7 community_id,
                                                         const std::string& user_ref,
                                                         const std::vector<Uuid16>& role_ids) {
  // Membership is tested first, so it decides the error when several checks would fail.
  auto member = co_await tx.query(
      "SELECT EXISTS(SELECT 1 FROM community_members WHERE community_id = $1 AND user_ref = $2) AS e",
      params(Param::uuid(community_id.bytes()), Param::text(user_ref)));
  if (!member) co_return std::unexpected(E(member.error()));
  auto is_member = member->empty() ? std::expected<bool, PgError>(false) : member->row(0).boolean("e");
  if (!is_member) co_return std::unexpected(E(is_member.error()));
  if (!*is_member) co_return ReplaceOutcome::Err(E(E::Kind::NotCommunityMember));
  auto user = co_await server_role::user_exists(tx, user_ref);
  if (!user) co_return std::unexpected(E(user.error()));
  if (!*user) co_return ReplaceOutcome::Err(E(E::Kind::RoleOrUserNotFound));
  // Counts the requested ids that exist in this community. Three ids with one from elsewhere give
  // 2 against 3 and are refused. An empty list gives 0 against 0 and passes, so the steps below
  // then remove every role the user holds here and return an empty list.
  auto count = co_await tx.query(
      "SELECT COUNT(*)::BIGINT AS c FROM community_roles WHERE community_id = $1 AND id = ANY($2)",
      params(Param::uuid(community_id.bytes()), Param::uuid_array(role_ids)));
  if (!count) co_return std::unexpected(E(count.error()));
  if (count->empty()) co_return ReplaceOutcome::Err(E(E::Kind::RoleOrUserNotFound));
  auto c = count->row(0).integer("c");
  if (!c) co_return std::unexpected(E(c.error()));
  // A repeated id counts once, so it fails here as well.
  if (*c != static_cast<std::int64_t>(role_ids.size())) co_return ReplaceOutcome::Err(E(E::Kind::RoleOrUserNotFound));
  // Comes after all the checks, so a refused request has deleted nothing.
  auto cleared = co_await tx.query("DELETE FROM user_community_roles WHERE community_id = $1 AND user_ref = $2",
                                   params(Param::uuid(community_id.bytes()), Param::text(user_ref)));
  if (!cleared) co_return std::unexpected(E(cleared.error()));
  // The assignments were cleared above, so the rows inserted are all the member holds now.
  auto filled = co_await tx.query(
      "WITH added AS (INSERT INTO user_community_roles (user_ref, community_id, role_id) "
      "SELECT $1, $2, UNNEST($3::uuid[]) ON CONFLICT (user_ref, community_id, role_id) DO NOTHING RETURNING role_id) " +
          std::string(kRoleColumns) + "WHERE community_id = $2 AND id IN (SELECT role_id FROM added) ORDER BY name ASC",
      params(Param::text(user_ref), Param::uuid(community_id.bytes()), Param::uuid_array(role_ids)));
  // The statement above takes the new ids from RETURNING because PostgreSQL runs the insert and
  // the outer SELECT on one snapshot; selecting from user_community_roles there would miss the
  // rows just added.
  if (!filled) co_return std::unexpected(E(filled.error()));
  auto roles = map_rows<CommunityRole, E>(*filled, row_to_community_role);
  if (!roles) co_return std::unexpected(std::move(roles.error()));
  co_return ReplaceOutcome::Commit(std::move(*roles));
}

}  // namespace

awaitable<std::expected<std::vector<CommunityRole>, E>> replace_community_roles_for_user(PoolPtr pool, Uuid7 community_id,
                                                                                         std::string user_ref,
                                                                                         std::vector<Uuid7> role_ids) {
  std::vector<Uuid16> ids;
  ids.reserve(role_ids.size());
  for (const auto& id : role_ids) ids.push_back(id.bytes());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // The connection moves into the transaction, so conn must not be used after this line.
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await replace_body(*tx, community_id, user_ref, ids);
  // The body's result is passed on whether it succeeded or not, as the transaction has to be ended
  // in either case.
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

awaitable<std::expected<std::vector<Permission>, E>> list_effective_community_permissions(PoolPtr pool,
                                                                                          std::string user_ref) {
  // Both statements on one connection: every authenticated request runs this.
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Not limited to one community: the result mixes grants from all the user's communities, told
  // apart by each permission's instance.
  auto rows = co_await conn->query(
      "SELECT cr.permissions FROM user_community_roles ucr INNER JOIN community_roles cr "
      "ON cr.community_id = ucr.community_id AND cr.id = ucr.role_id WHERE ucr.user_ref = $1",
      params(Param::text(user_ref)));
  if (!rows) co_return std::unexpected(E(rows.error()));
  std::vector<Permission> out;
  for (int i = 0; i < rows->size(); ++i) {
    auto grants = decode_grants(rows->row(i));
    // One undecodable role fails the whole call, so a caller does not mistake a partial list for
    // the full one.
    if (!grants) co_return std::unexpected(std::move(grants.error()));
    out.insert(out.end(), std::make_move_iterator(grants->begin()), std::make_move_iterator(grants->end()));
  }
  auto owned = co_await community::list_community_ids_owned_by_user(*conn, user_ref);
  if (!owned) co_return std::unexpected(from_community_error(owned.error()));
  // Owner grants are computed from the community id and are not stored with any role, so an owner
  // gets them even with no role assigned.
  for (const auto& id : *owned) {
    auto grants = validity::community_owner_virtual_permissions(id);
    out.insert(out.end(), std::make_move_iterator(grants.begin()), std::make_move_iterator(grants.end()));
  }
  co_return out;
}

awaitable<std::expected<UserGrants, E>> list_effective_community_permissions_for_users_in_community(
    PoolPtr pool, Uuid7 community_id, std::vector<std::string> user_refs) {
  UserGrants out;
  if (user_refs.empty()) co_return out;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Joins users because the result is keyed by username and home server, while the request and the
  // assignments use user_ref.
  auto rows = co_await conn->query(
      "SELECT u.username, u.home_server, cr.permissions FROM user_community_roles ucr "
      "INNER JOIN community_roles cr ON cr.community_id = ucr.community_id AND cr.id = ucr.role_id "
      "INNER JOIN users u ON u.user_ref = ucr.user_ref WHERE ucr.community_id = $1 AND ucr.user_ref = ANY($2)",
      params(Param::uuid(community_id.bytes()), Param::text_array(user_refs)));
  if (!rows) co_return std::unexpected(E(rows.error()));
  if (auto collected = server_role::collect_user_grants(*rows, out); !collected)
    co_return std::unexpected(from_row_error(std::move(collected.error())));
  auto owner = co_await community::get_community_owner_ref(*conn, community_id);
  if (!owner) co_return std::unexpected(from_community_error(owner.error()));
  // Nothing is added when no owner is found or when the owner was not asked for.
  if (!*owner || std::find(user_refs.begin(), user_refs.end(), **owner) == user_refs.end()) co_return out;
  // The owner may hold no role and so be absent from the rows above, which is why the name is
  // looked up separately.
  auto owner_row = co_await conn->query("SELECT u.username, u.home_server FROM users u WHERE u.user_ref = $1",
                                        params(Param::text(**owner)));
  if (!owner_row) co_return std::unexpected(E(owner_row.error()));
  if (owner_row->empty()) co_return out;
  auto username = owner_row->row(0).text("username");
  if (!username) co_return std::unexpected(E(username.error()));
  auto home = owner_row->row(0).text("home_server");
  if (!home) co_return std::unexpected(E(home.error()));
  auto grants = validity::community_owner_virtual_permissions(community_id);
  // Creates the entry if the owner has none yet. Asked for A, who holds a role, and B, who owns
  // the community without one, the map has A from the rows above and gains B here; an owner who
  // also holds roles gets these grants appended after them.
  auto& entry = out[UserRef{std::move(*username), std::move(*home)}];
  entry.insert(entry.end(), std::make_move_iterator(grants.begin()), std::make_move_iterator(grants.end()));
  co_return out;
}

}  // namespace vostrel_db::community_role
