/*
 * Keeps roles in server_roles and the link between users and roles in user_server_roles, on
 * PostgreSQL connections taken from a pool. Operations return early with a ServerRoleRepoError at
 * the first step that fails, and rows become values through row_to_server_role or
 * decode_permissions. Existence checks share one helper that works on a plain connection or inside
 * a transaction. Replacing a user's roles is the one operation run in an explicit transaction: a
 * body function decides the outcome and finish_transaction settles it.
 */
#include "db/server_role.hpp"

#include <algorithm>

#include "db/pipeline.hpp"
#include "models/core_json.hpp"

namespace vostrel_db::server_role {

using boost::asio::awaitable;
using E = ServerRoleRepoError;

namespace {

// PostgreSQL's timestamptz holds microseconds, so finer clock digits are cut here: .123456789 s
// becomes .123456 s.
Timestamp now_micros() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Ends in a space so that a WHERE or ORDER BY clause can be appended directly. read_role_row looks
// the columns up by these names, so all five must stay in the list.
const char* const kRoleColumns = "SELECT id, name, description, date_created, permissions FROM server_roles ";

}  // namespace

// The switch has no default, which lets a compiler warn when a new kind is left out; the return
// after it serves a value outside the enumerators. RoleOrUserNotFound ignores `cause`.
std::string ServerRoleRepoError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::Json: return "json: " + cause;
    case Kind::RoleOrUserNotFound: return "role or user not found";
  }
  return cause;
}

// A failed column read and a failed decode both end up as plain text, so a caller cannot tell them
// apart; row_to_server_role reports either one as Json.
std::expected<std::vector<Permission>, std::string> decode_permissions(const Row& row, std::string_view column) {
  auto text = row.json(column);
  if (!text) return std::unexpected(text.error().text());
  return vostrel_models::auth::permissions_from_stored(*text);
}

// A RowError holding `pg` came from reading a typed column and keeps its database error; without
// `pg`, the failure came from the permissions and its text becomes a Json error.
std::expected<ServerRole, E> row_to_server_role(const Row& row) {
  auto role = read_role_row<ServerRole>(row);
  if (!role) {
    if (role.error().pg) return std::unexpected(E(*role.error().pg));
    return std::unexpected(E(E::Kind::Json, std::move(role.error().json)));
  }
  return std::move(*role);
}

// Two rows of one user with 2 and 3 permissions give one entry of 5. When a row fails, the entries
// filled from earlier rows stay in `into`, so a caller must not take the map as complete after an
// error.
std::expected<void, RowError> collect_user_grants(const QueryResult& rows, UserGrants& into) {
  for (int i = 0; i < rows.size(); ++i) {
    const auto row = rows.row(i);
    auto grants = decode_permissions(row, "permissions");
    if (!grants) return std::unexpected(RowError{std::nullopt, std::move(grants.error())});
    auto username = row.text("username");
    if (!username) return std::unexpected(RowError{username.error(), {}});
    auto home = row.text("home_server");
    if (!home) return std::unexpected(RowError{home.error(), {}});
    // Reached only after all three columns were read, so a failing row adds nothing. The lookup
    // creates the entry even when `grants` is empty, so a user whose roles grant nothing still
    // appears, with an empty list.
    auto& entry = into[vostrel_models::identity::UserRef{std::move(*username), std::move(*home)}];
    entry.insert(entry.end(), std::make_move_iterator(grants->begin()), std::make_move_iterator(grants->end()));
  }
  return {};
}

awaitable<std::expected<Uuid7, E>> insert_server_role(PoolPtr pool, CreateServerRoleRequest request) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // The id is made here and not by the database, so it can be returned without reading the row
  // back.
  const auto id = Uuid7::generate();
  const auto created = now_micros();
  auto json = vostrel_models::auth::permissions_to_stored(request.permissions);
  auto r = co_await conn->query(
      "INSERT INTO server_roles (id, name, description, date_created, permissions) VALUES ($1, $2, $3, $4, $5)",
      params(Param::uuid(id.bytes()), Param::text(request.name), Param::opt_text(request.description),
             Param::timestamptz(created), Param::jsonb(json)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return id;
}

awaitable<std::expected<std::optional<ServerRole>, E>> get_server_role_by_id(PoolPtr pool, Uuid7 id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::string(kRoleColumns) + "WHERE id = $1", params(Param::uuid(id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  // An absent role is a success holding no value, which keeps it distinct from a failed query.
  if (r->empty()) co_return std::optional<ServerRole>();
  auto role = row_to_server_role(r->row(0));
  if (!role) co_return std::unexpected(role.error());
  co_return std::optional<ServerRole>(std::move(*role));
}

awaitable<std::expected<std::vector<ServerRole>, E>> list_server_roles(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::string(kRoleColumns) + "ORDER BY name ASC", {});
  if (!r) co_return std::unexpected(E(r.error()));
  co_return map_rows<ServerRole, E>(*r, row_to_server_role);
}

// All three columns are overwritten without COALESCE, so a request without a description replaces
// the stored one instead of keeping it.
awaitable<std::expected<bool, E>> update_server_role(PoolPtr pool, Uuid7 id,
                                                     vostrel_models::auth::UpdateServerRoleRequest request) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto json = vostrel_models::auth::permissions_to_stored(request.permissions);
  auto r = co_await conn->query(
      "UPDATE server_roles SET name = $2, description = $3, permissions = $4 WHERE id = $1",
      params(Param::uuid(id.bytes()), Param::text(request.name), Param::opt_text(request.description),
             Param::jsonb(json)));
  if (!r) co_return std::unexpected(E(r.error()));
  // PostgreSQL counts the rows matched, not those whose values differ, so sending the same values
  // again still gives true.
  co_return r->affected_rows() > 0;
}

awaitable<std::expected<bool, E>> delete_server_role(PoolPtr pool, Uuid7 id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query("DELETE FROM server_roles WHERE id = $1", params(Param::uuid(id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows() > 0;
}

// The user is never looked up in users, so an unknown user and one without roles both give an
// empty list. One row that cannot be converted fails the whole call, with no partial list
// returned.
awaitable<std::expected<std::vector<ServerRole>, E>> list_assigned_server_roles_for_user(PoolPtr pool,
                                                                                        std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "SELECT sr.id, sr.name, sr.description, sr.date_created, sr.permissions FROM user_server_roles usr "
      "INNER JOIN server_roles sr ON sr.id = usr.role_id WHERE usr.user_ref = $1 ORDER BY sr.name ASC",
      params(Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<ServerRole> roles;
  for (int i = 0; i < r->size(); ++i) {
    auto role = row_to_server_role(r->row(i));
    if (!role) co_return std::unexpected(role.error());
    roles.push_back(std::move(*role));
  }
  co_return roles;
}

// The statement has no ORDER BY, so the order between roles is whatever the database returns. Two
// roles that grant the same permission put it in the result twice.
awaitable<std::expected<std::vector<Permission>, E>> list_effective_server_permissions(PoolPtr pool,
                                                                                      std::string user_ref) {
  auto r = co_await read_statement<E>(
      std::move(pool),
      "SELECT sr.permissions FROM user_server_roles usr INNER JOIN server_roles sr ON sr.id = usr.role_id "
      "WHERE usr.user_ref = $1",
      params(Param::text(user_ref)));
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::vector<Permission> out;
  for (int i = 0; i < r->size(); ++i) {
    auto perms = decode_permissions(r->row(i), "permissions");
    if (!perms) co_return std::unexpected(E(E::Kind::Json, perms.error()));
    out.insert(out.end(), std::make_move_iterator(perms->begin()), std::make_move_iterator(perms->end()));
  }
  co_return out;
}

namespace {

// Expects a statement giving one row with a boolean column named `e`. `conn` is only borrowed and
// must outlive the await, while the statement and its parameter are taken by value and live in the
// coroutine.
awaitable<std::expected<bool, PgError>> exists_query(PooledConnection& conn, std::string sql, Param p) {
  auto r = co_await conn.query(std::move(sql), params(std::move(p)));
  if (!r) co_return std::unexpected(r.error());
  // SELECT EXISTS always yields one row, so another count means the wrong statement was passed;
  // the check also comes before row(0) is touched.
  if (r->size() != 1)
    co_return std::unexpected(PgError{PgError::Kind::Decode, "query returned an unexpected number of rows", {}});
  co_return r->row(0).boolean("e");
}

const char* const kRoleExists = "SELECT EXISTS(SELECT 1 FROM server_roles WHERE id = $1) AS e";
const char* const kUserExists = "SELECT EXISTS(SELECT 1 FROM users WHERE user_ref = $1) AS e";

}  // namespace

awaitable<std::expected<bool, PgError>> role_exists(PooledConnection& conn, Uuid7 role_id) {
  co_return co_await exists_query(conn, kRoleExists, Param::uuid(role_id.bytes()));
}
// Asks on the transaction's own connection, so the answer includes changes the transaction has not
// committed yet; another pooled connection would not see them.
awaitable<std::expected<bool, PgError>> role_exists(Transaction& tx, Uuid7 role_id) {
  co_return co_await exists_query(tx.connection(), kRoleExists, Param::uuid(role_id.bytes()));
}
awaitable<std::expected<bool, PgError>> user_exists(PooledConnection& conn, std::string user_ref) {
  co_return co_await exists_query(conn, kUserExists, Param::text(user_ref));
}
awaitable<std::expected<bool, PgError>> user_exists(Transaction& tx, std::string user_ref) {
  co_return co_await exists_query(tx.connection(), kUserExists, Param::text(user_ref));
}

// Both lookups come before the insert so that a missing role or user is reported as
// RoleOrUserNotFound and not as a database error.
awaitable<std::expected<void, E>> assign_server_role_to_user(PoolPtr pool, std::string user_ref, Uuid7 role_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto role = co_await role_exists(*conn, role_id);
  if (!role) co_return std::unexpected(E(role.error()));
  if (!*role) co_return std::unexpected(E(E::Kind::RoleOrUserNotFound));
  auto user = co_await user_exists(*conn, user_ref);
  if (!user) co_return std::unexpected(E(user.error()));
  if (!*user) co_return std::unexpected(E(E::Kind::RoleOrUserNotFound));
  // For a pair already present the insert touches no row and still succeeds; the affected count is
  // not looked at, so a new and a repeated grant look the same to the caller.
  auto r = co_await conn->query(
      "INSERT INTO user_server_roles (user_ref, role_id) VALUES ($1, $2) ON CONFLICT (user_ref, role_id) DO NOTHING",
      params(Param::text(user_ref), Param::uuid(role_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return std::expected<void, E>{};
}

namespace {

using Outcome = TxnOutcome<bool, E>;

// Checks come before writes, so a refusal is decided before any row is changed. Database failures
// return as unexpected, while a missing user or role returns as Outcome::Err. `ids` must hold no
// repeats, since its size is compared with a row count: the same id twice would count 1 against 2
// and be refused.
awaitable<std::expected<Outcome, E>> replace_body(Transaction& tx, const std::string& user_ref,
                                                  const std::vector<Uuid16>& ids) {
  auto user = co_await user_exists(tx, user_ref);
  if (!user) co_return std::unexpected(E(user.error()));
  if (!*user) co_return Outcome::Err(E(E::Kind::RoleOrUserNotFound));
  if (!ids.empty()) {
    auto c = co_await tx.query("SELECT COUNT(*)::BIGINT AS c FROM server_roles WHERE id = ANY($1)",
                               params(Param::uuid_array(ids)));
    if (!c) co_return std::unexpected(E(c.error()));
    auto n = c->row(0).integer("c");
    if (!n) co_return std::unexpected(E(n.error()));
    // With three ids of which one is unknown the count is 2, not 3, and the whole request is
    // refused; which id was missing is not reported.
    if (static_cast<std::size_t>(*n) != ids.size()) co_return Outcome::Err(E(E::Kind::RoleOrUserNotFound));
  }
  // Clears every grant of the user, including roles that are about to be granted again. With an
  // empty `ids` this is the only write, and the user ends up with no roles.
  auto del = co_await tx.query("DELETE FROM user_server_roles WHERE user_ref = $1", params(Param::text(user_ref)));
  if (!del) co_return std::unexpected(E(del.error()));
  if (!ids.empty()) {
    // UNNEST turns the array into one row per id, so a single statement inserts all the grants.
    auto ins = co_await tx.query(
        "INSERT INTO user_server_roles (user_ref, role_id) SELECT $1, UNNEST($2::uuid[]) "
        "ON CONFLICT (user_ref, role_id) DO NOTHING",
        params(Param::text(user_ref), Param::uuid_array(ids)));
    if (!ins) co_return std::unexpected(E(ins.error()));
  }
  co_return Outcome::Commit(true);
}

}  // namespace

awaitable<std::expected<void, E>> replace_server_roles_for_user(PoolPtr pool, std::string user_ref,
                                                                std::vector<Uuid7> role_ids) {
  // std::unique drops only neighbouring equals, so the sort has to come first: {B, A, B} becomes
  // {A, B, B} and then {A, B}. replace_body relies on this for its count check.
  std::sort(role_ids.begin(), role_ids.end());
  role_ids.erase(std::unique(role_ids.begin(), role_ids.end()), role_ids.end());
  std::vector<Uuid16> ids;
  for (const auto& id : role_ids) ids.push_back(id.bytes());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // The connection moves into the transaction, so `conn` must not be used from here on.
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await replace_body(*tx, user_ref, ids);
  // `body` is handed over unchecked, error or not, because the transaction must be finished either
  // way; returning early on a failed body would skip that.
  auto done = co_await finish_transaction(std::move(*tx), std::move(body));
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, E>{};
}

}  // namespace vostrel_db::server_role
