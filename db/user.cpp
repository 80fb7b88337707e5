/*
 * Stores, finds, changes and checks user accounts in PostgreSQL. Single statements run by
 * themselves on a pooled connection; work that must succeed as a whole goes through
 * Transaction::begin, a body coroutine and finish_transaction, where the body's result decides
 * between COMMIT and ROLLBACK. Rows become a User through row_to_user, so a query feeding it must
 * return the four columns it reads. Passwords are hashed and verified while no connection is held,
 * so slow hashing does not use up the pool. A lookup that finds nothing is a success holding an
 * empty optional.
 */
#include "db/user.hpp"

#include "db/password.hpp"
#include "db/pipeline.hpp"
#include "db/txn.hpp"

namespace vostrel_db::user {

using boost::asio::awaitable;
using E = UserRepoError;

namespace {

// Cuts the clock to microseconds, the resolution of timestamptz, so the value sent is the one
// stored: .1234567 s becomes .123456 s.
Timestamp now_micros() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Ends in a space because callers append WHERE or ORDER BY directly. Names just the columns
// row_to_user needs, which keeps hash and salt out of ordinary reads.
const char* const kUserColumns = "SELECT username, home_server, email, date_created FROM users ";

PgError exactly_one_row_error(int got) {
  return PgError{PgError::Kind::Decode, "query returned " + std::to_string(got) + " rows where exactly one was expected", {}};
}

}  // namespace

std::string UserRepoError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::PasswordHash: return "password hash: " + cause;
    case Kind::ServerRole: return "server role: " + cause;
  }
  return cause;
}

// Columns are found by name, so their order is free and extra ones, such as user_ref or
// password_hash, are ignored. Only email is read as optional, since foreign users are stored with
// NULL there. The first column that cannot be read ends the conversion with its error.
std::expected<User, PgError> row_to_user(const Row& row) {
  auto username = row.text("username");
  if (!username) return std::unexpected(username.error());
  auto home = row.text("home_server");
  if (!home) return std::unexpected(home.error());
  auto email = row.opt_text("email");
  if (!email) return std::unexpected(email.error());
  auto created = row.timestamptz("date_created");
  if (!created) return std::unexpected(created.error());
  User u;
  u.username = std::move(*username);
  u.home_server = std::move(*home);
  u.email = std::move(*email);
  u.date_created = *created;
  return u;
}

namespace {

using InsertOutcome = TxnOutcome<User, E>;

// Writes the users row, then the profile that refers to it through the user_ref the first INSERT
// returned. Each failure returns an error instead of an outcome, on which finish_transaction rolls
// back both rows.
awaitable<std::expected<InsertOutcome, E>> insert_body(Transaction& tx, const std::string& home_server,
                                                       const UserCreateRequest& request, const PasswordHash& hash,
                                                       Timestamp created) {
  auto r = co_await tx.query(
      "INSERT INTO users (username, password_hash, password_salt, home_server, email, date_created) "
      "VALUES ($1, $2, $3, $4, $5, $6) RETURNING user_ref, username, home_server, email, date_created",
      params(Param::text(request.username), Param::text(hash.phc), Param::text(hash.salt), Param::text(home_server),
             Param::text(request.email), Param::timestamptz(created)));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->size() != 1) co_return std::unexpected(E(exactly_one_row_error(r->size())));
  auto ref = r->row(0).text("user_ref");
  if (!ref) co_return std::unexpected(E(ref.error()));
  auto profile = co_await tx.query("INSERT INTO user_profiles (user_ref) VALUES ($1)", params(Param::text(*ref)));
  if (!profile) co_return std::unexpected(E(profile.error()));
  // Decoded before the outcome becomes Commit, so a user that cannot be read back is rolled back
  // and not stored behind an error.
  auto user = row_to_user(r->row(0));
  if (!user) co_return std::unexpected(E(user.error()));
  co_return InsertOutcome::Commit(std::move(*user));
}

}  // namespace

awaitable<std::expected<User, E>> insert_user(PoolPtr pool, std::string home_server, UserCreateRequest request) {
  const auto created = now_micros();
  auto hash = co_await hash_password(request.password);
  if (!hash) co_return std::unexpected(E(E::Kind::PasswordHash, hash.error()));
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  // insert_body takes references; they stay valid because this coroutine keeps the objects in its
  // frame until the body is done. A failed body is not returned early: finish_transaction needs it
  // to send the ROLLBACK.
  auto body = co_await insert_body(*tx, home_server, request, *hash, created);
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

namespace {

// The where text is joined into the SQL as it stands, so it must be fixed text with numbered
// placeholders, while outside values go in ps. Only the first row is looked at.
awaitable<std::expected<std::optional<User>, E>> lookup(PoolPtr pool, std::string where, std::vector<Param> ps) {
  auto r = co_await read_statement<E>(std::move(pool), std::string(kUserColumns) + where, std::move(ps));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->empty()) co_return std::optional<User>();
  auto u = row_to_user(r->row(0));
  if (!u) co_return std::unexpected(E(u.error()));
  co_return std::optional<User>(std::move(*u));
}

}  // namespace

awaitable<std::expected<std::optional<User>, E>> get_user_by_username(PoolPtr pool, std::string username,
                                                                      std::string home_server) {
  co_return co_await lookup(std::move(pool), "WHERE username = $1 AND home_server = $2",
                            params(Param::text(username), Param::text(home_server)));
}

awaitable<std::expected<std::optional<User>, E>> get_user_by_user_ref(PoolPtr pool, std::string user_ref) {
  co_return co_await lookup(std::move(pool), "WHERE user_ref = $1", params(Param::text(user_ref)));
}

awaitable<std::expected<std::vector<User>, E>> list_users(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::string(kUserColumns) + "ORDER BY username ASC");
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<User> users;
  users.reserve(static_cast<std::size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    auto u = row_to_user(r->row(i));
    // One unreadable row fails the whole call; no shortened list is returned.
    if (!u) co_return std::unexpected(E(u.error()));
    users.push_back(std::move(*u));
  }
  co_return users;
}

namespace {

constexpr std::string_view kUserReturning = " RETURNING username, home_server, email, date_created";

// The single row an UPDATE ... RETURNING gave, or none.
std::expected<std::optional<User>, E> returned_user(const QueryResult& r) {
  if (r.empty()) return std::optional<User>();
  auto u = row_to_user(r.row(0));
  if (!u) return std::unexpected(E(u.error()));
  return std::optional<User>(std::move(*u));
}

}  // namespace

// A single UPDATE is atomic by itself, so no Transaction is opened; RETURNING saves a second read.
awaitable<std::expected<std::optional<User>, E>> update_user_profile(PoolPtr pool, std::string user_ref,
                                                                     std::string email) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query("UPDATE users SET email = $2 WHERE user_ref = $1" + std::string(kUserReturning),
                                params(Param::text(user_ref), Param::text(email)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return returned_user(*r);
}

// PostgreSQL reports 23514 for any failed CHECK constraint, so the constraint's name must appear
// in the message too. Renaming that constraint in the schema would make this return false. An
// error without a pg part is false as well.
bool is_credentials_violation(const UserRepoError& error) {
  return error.pg && error.pg->sqlstate == "23514" &&
         error.pg->message.find("users_foreign_credentials_all_null") != std::string::npos;
}

awaitable<std::expected<Ownership, E>> count_owned(PoolPtr pool, std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Both counts come from one statement and so from one snapshot. A SELECT without FROM gives
  // exactly one row, which is why row(0) is read without an empty check: an unknown user_ref gives
  // 0 and 0, an owner of two communities and no room gives {2, 0}.
  auto r = co_await conn->query(
      "SELECT (SELECT count(*) FROM communities WHERE owner_ref = $1) AS communities, "
      "(SELECT count(*) FROM direct_message_rooms WHERE owner_ref = $1) AS rooms",
      params(Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  auto communities = r->row(0).integer("communities");
  if (!communities) co_return std::unexpected(E(communities.error()));
  auto rooms = r->row(0).integer("rooms");
  if (!rooms) co_return std::unexpected(E(rooms.error()));
  co_return Ownership{*communities, *rooms};
}

namespace {

using PasswordOutcome = TxnOutcome<std::optional<User>, E>;

// Stores the new hash and salt and removes the refresh tokens as one unit: if the DELETE fails,
// the returned error rolls the new password back too.
awaitable<std::expected<PasswordOutcome, E>> password_body(Transaction& tx, const std::string& user_ref,
                                                           const PasswordHash& hash) {
  auto updated = co_await tx.query(
      "UPDATE users SET password_hash = $2, password_salt = $3 WHERE user_ref = $1" + std::string(kUserReturning),
      params(Param::text(user_ref), Param::text(hash.phc), Param::text(hash.salt)));
  if (!updated) co_return std::unexpected(E(updated.error()));
  auto user = returned_user(*updated);
  if (!user) co_return std::unexpected(std::move(user.error()));
  // Every session of the account ends with the old password.
  auto revoked = co_await tx.query("DELETE FROM refresh_tokens WHERE user_ref = $1", params(Param::text(user_ref)));
  if (!revoked) co_return std::unexpected(E(revoked.error()));
  co_return PasswordOutcome::Commit(std::move(*user));
}

}  // namespace

awaitable<std::expected<std::optional<User>, E>> update_user_password(PoolPtr pool, std::string user_ref,
                                                               std::string password) {
  auto hash = co_await hash_password(std::move(password));
  if (!hash) co_return std::unexpected(E(E::Kind::PasswordHash, hash.error()));
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await password_body(*tx, user_ref, *hash);
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

// The count is 0 when no row matched, so a missing user is no error. Rows removed by cascades are
// not counted.
awaitable<std::expected<std::uint64_t, E>> delete_user(PoolPtr pool, std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query("DELETE FROM users WHERE user_ref = $1", params(Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows();
}

// Runs on the transaction's own connection, so it sees rows written there and not yet committed,
// which the pool overload would miss. After a failed statement PostgreSQL refuses further ones
// until the transaction is rolled back.
awaitable<std::expected<std::optional<User>, E>> get_user_by_user_ref(Transaction& tx, std::string user_ref) {
  auto r =
      co_await tx.query(std::string(kUserColumns) + "WHERE user_ref = $1", params(Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<User>();
  auto u = row_to_user(r->row(0));
  if (!u) co_return std::unexpected(E(u.error()));
  co_return std::optional<User>(std::move(*u));
}

namespace {

struct StoredLogin {
  User user;
  std::string phc;
};

// The row and its credentials when it has both a hash whose salt is the stored one; the
// connection goes back to the pool on return.
awaitable<std::expected<std::optional<StoredLogin>, E>> stored_login(PoolPtr pool, std::string username,
                                                                    std::string home_server) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "SELECT username, home_server, email, date_created, password_hash, password_salt FROM users "
      "WHERE username = $1 AND home_server = $2",
      params(Param::text(username), Param::text(home_server)));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<StoredLogin>();
  const auto row = r->row(0);
  auto hash = row.opt_text("password_hash");
  if (!hash) co_return std::unexpected(E(hash.error()));
  auto salt = row.opt_text("password_salt");
  if (!salt) co_return std::unexpected(E(salt.error()));
  // Either column being NULL means there is no password to check, which counts as no login and not
  // as an error.
  if (!*hash || !*salt) co_return std::optional<StoredLogin>();
  auto phc = parse_phc(**hash);
  if (!phc) co_return std::unexpected(E(E::Kind::PasswordHash, "stored password hash is not a PHC string"));
  // The salt is stored twice, inside the PHC string and in password_salt. If the two differ, or
  // the PHC string has no salt, the row is treated as having no usable login.
  if (!phc->salt || *phc->salt != **salt) co_return std::optional<StoredLogin>();
  auto user = row_to_user(row);
  if (!user) co_return std::unexpected(E(user.error()));
  co_return StoredLogin{std::move(*user), std::move(**hash)};
}

}  // namespace

awaitable<std::expected<std::optional<User>, E>> verify_login(PoolPtr pool, std::string username,
                                                              std::string password, std::string home_server) {
  auto stored = co_await stored_login(std::move(pool), std::move(username), std::move(home_server));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::optional<User>();
  const bool matches = co_await verify_password(std::move((*stored)->phc), std::move(password));
  if (!matches) co_return std::optional<User>();
  co_return std::optional<User>(std::move((*stored)->user));
}

namespace {

using ForeignOutcome = TxnOutcome<User, E>;

// Inserts the user or finds the one already there. DO NOTHING returns no row on a conflict, so a
// size of 1 means that this request created the account. A plain INSERT would raise 23505 instead,
// and PostgreSQL would then refuse the SELECT below in the same transaction.
awaitable<std::expected<ForeignOutcome, E>> foreign_body(Transaction& tx, const std::string& username,
                                                         const std::string& home_server, Uuid7 role_id,
                                                         Timestamp created) {
  auto r = co_await tx.query(
      "INSERT INTO users (username, password_hash, password_salt, home_server, email, date_created) "
      "VALUES ($1, NULL, NULL, $2, NULL, $3) ON CONFLICT (username, home_server) DO NOTHING "
      "RETURNING user_ref, username, home_server, email, date_created",
      params(Param::text(username), Param::text(home_server), Param::timestamptz(created)));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->size() == 1) {
    auto ref = r->row(0).text("user_ref");
    if (!ref) co_return std::unexpected(E(ref.error()));
    auto profile = co_await tx.query("INSERT INTO user_profiles (user_ref) VALUES ($1)", params(Param::text(*ref)));
    if (!profile) co_return std::unexpected(E(profile.error()));
    // The first grant commits with the user, so no foreign user is ever left without a role.
    auto role = co_await server_role::role_exists(tx, role_id);
    if (!role) co_return std::unexpected(E(server_role::ServerRoleRepoError(role.error())));
    // Checked ahead of the grant so that a missing role is reported as RoleOrUserNotFound. Err
    // makes finish_transaction roll back, which also removes the user and profile inserted above.
    if (!*role)
      co_return ForeignOutcome::Err(
          E(server_role::ServerRoleRepoError(server_role::ServerRoleRepoError::Kind::RoleOrUserNotFound)));
    auto grant = co_await tx.query(
        "INSERT INTO user_server_roles (user_ref, role_id) VALUES ($1, $2) ON CONFLICT (user_ref, role_id) DO NOTHING",
        params(Param::text(*ref), Param::uuid(role_id.bytes())));
    if (!grant) co_return std::unexpected(E(server_role::ServerRoleRepoError(grant.error())));
    auto user = row_to_user(r->row(0));
    if (!user) co_return std::unexpected(E(user.error()));
    co_return ForeignOutcome::Commit(std::move(*user));
  }
  // A conflicting INSERT waits until the other request has committed, and at PostgreSQL's default
  // isolation level, read committed, this new statement sees that row. If it was deleted in
  // between, the size is 0 and the Decode error results.
  auto existing = co_await tx.query(std::string(kUserColumns) + "WHERE username = $1 AND home_server = $2",
                                    params(Param::text(username), Param::text(home_server)));
  if (!existing) co_return std::unexpected(E(existing.error()));
  if (existing->size() != 1) co_return std::unexpected(E(exactly_one_row_error(existing->size())));
  auto user = row_to_user(existing->row(0));
  if (!user) co_return std::unexpected(E(user.error()));
  // Provisioned meanwhile by another request: its grant is the one that counts.
  co_return ForeignOutcome::Commit(std::move(*user));
}

}  // namespace

// Reads first without a transaction and writes only when no user is found. Two requests may both
// find nothing and go on; the ON CONFLICT in foreign_body settles that, and the later one reads
// the row the other inserted.
awaitable<std::expected<User, E>> ensure_foreign_user(PoolPtr pool, std::string username, std::string home_server,
                                                      Uuid7 role_id) {
  // A known user is a read: the default role was granted once, when the account was provisioned,
  // and a grant an administrator removed since stays removed.
  auto known = co_await get_user_by_username(pool, username, home_server);
  if (!known) co_return std::unexpected(std::move(known.error()));
  if (*known) co_return std::move(**known);
  const auto created = now_micros();
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await foreign_body(*tx, username, home_server, role_id, created);
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

// The prefix_query must already be in tsquery syntax, as user_search_tsquery builds it: ann:* &
// on:* works, while plain ann on is a syntax error that comes back as an error of the query. A
// limit of 0 gives no rows, and PostgreSQL refuses a negative one.
awaitable<std::expected<std::vector<User>, E>> search_users(PoolPtr pool, std::string prefix_query, std::int64_t limit) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // The match and the ranking share the one parsed query from the WITH part. The simple
  // configuration lower-cases words without stemming or stop words, so a prefix is matched as
  // typed apart from case.
  auto r = co_await conn->query(
      "WITH q AS (SELECT to_tsquery('simple', $1) AS tsq) SELECT username, home_server, email, date_created "
      "FROM users, q WHERE user_search_tsv @@ q.tsq ORDER BY ts_rank(user_search_tsv, q.tsq) DESC, username ASC "
      "LIMIT $2",
      params(Param::text(prefix_query), Param::int8(limit)));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<User> users;
  for (int i = 0; i < r->size(); ++i) {
    auto user = row_to_user(r->row(i));
    if (!user) co_return std::unexpected(E(user.error()));
    users.push_back(std::move(*user));
  }
  co_return users;
}

}  // namespace vostrel_db::user
