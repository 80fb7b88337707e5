#pragma once
// Users: local accounts with an Argon2id password, lookups, foreign-user provisioning, and
// the prefix query of user search. No credential ever reaches a User.

#include <cstdint>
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
#include "models/account.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::user {

using vostrel_models::auth::User;
using vostrel_models::auth::UserCreateRequest;
using vostrel_models::uuid7::Uuid7;

enum class UserRepoErrorKind { Pool, Postgres, PasswordHash, ServerRole };

struct UserRepoError : RepoError<UserRepoErrorKind> {
  using Kind = UserRepoErrorKind;
  using RepoError::RepoError;
  explicit UserRepoError(const server_role::ServerRoleRepoError& e)
      : RepoError(Kind::ServerRole, e.text()), server_role(e) {
    unavailable = e.unavailable;
  }
  // "pool: ", "postgres: ", "password hash: " or "server role: " and the cause.
  std::string text() const;
  std::optional<server_role::ServerRoleRepoError> server_role;
};

// Hashes the password off the I/O threads, then stores the user and an empty profile in
// one transaction. An existing (username, home_server) fails with Postgres, SQLSTATE 23505.
boost::asio::awaitable<std::expected<User, UserRepoError>> insert_user(PoolPtr pool, std::string home_server,
                                                                      UserCreateRequest request);

// Exact byte comparison; none when no row matches.
boost::asio::awaitable<std::expected<std::optional<User>, UserRepoError>> get_user_by_username(
    PoolPtr pool, std::string username, std::string home_server);
boost::asio::awaitable<std::expected<std::optional<User>, UserRepoError>> get_user_by_user_ref(
    PoolPtr pool, std::string user_ref);

// Every account, local and foreign, by username ascending.
boost::asio::awaitable<std::expected<std::vector<User>, UserRepoError>> list_users(PoolPtr pool);

// Sets the e-mail address; the account as written (none: no such user). A foreign user's row
// refuses it (credentials and e-mail are all set or all absent): Postgres, SQLSTATE 23514 (see
// is_credentials_violation).
boost::asio::awaitable<std::expected<std::optional<User>, UserRepoError>> update_user_profile(PoolPtr pool,
                                                                                             std::string user_ref,
                                                                                             std::string email);

// Hashes the new password off the I/O threads, then stores hash and salt and deletes every
// refresh token of the user in one transaction. The account as written (none: no such user; the
// empty transaction is committed all the same). A foreign user's row refuses it as above.
boost::asio::awaitable<std::expected<std::optional<User>, UserRepoError>> update_user_password(PoolPtr pool,
                                                                                              std::string user_ref,
                                                                                              std::string password);

// The refusal of a row that would hold credentials only in part: an account of another server
// has neither e-mail address nor password here.
bool is_credentials_violation(const UserRepoError& error);

// What keeps a user from being deleted: the communities and direct-message rooms they own.
struct Ownership {
  std::int64_t communities = 0;
  std::int64_t rooms = 0;
};
boost::asio::awaitable<std::expected<Ownership, UserRepoError>> count_owned(PoolPtr pool, std::string user_ref);

// One statement; the schema's cascades take the user's dependent rows with it. The owner of a
// community or of a direct-message room is refused by the database: Postgres, nothing deleted.
boost::asio::awaitable<std::expected<std::uint64_t, UserRepoError>> delete_user(PoolPtr pool, std::string user_ref);

// The same lookup inside the caller's transaction.
boost::asio::awaitable<std::expected<std::optional<User>, UserRepoError>> get_user_by_user_ref(
    Transaction& tx, std::string user_ref);

// The local account (username, home_server) when `password` is its password; none for no such
// row, a row without credentials (a foreign user), a PHC salt that differs from password_salt,
// or a wrong password. A stored hash that is not a PHC string is PasswordHash. No Argon2 work
// is done unless the row's salt matches; the connection is returned before it starts.
boost::asio::awaitable<std::expected<std::optional<User>, UserRepoError>> verify_login(
    PoolPtr pool, std::string username, std::string password, std::string home_server);

// Reads username, home_server, email and date_created by name.
std::expected<User, PgError> row_to_user(const Row& row);

// Makes sure a user of another server has a row (no credentials) and a profile. A known user is
// one read and nothing is written. A user new here is granted `role_id` in the same
// transaction, so a failed grant stores nothing and returns ServerRole; one that another request
// provisioned meanwhile is returned as it is, granted nothing more.
boost::asio::awaitable<std::expected<User, UserRepoError>> ensure_foreign_user(PoolPtr pool, std::string username,
                                                                              std::string home_server,
                                                                              Uuid7 role_id);

// Each white-space separated word reduced to A-Z a-z 0-9 - . @ _, made a prefix match and
// joined with " & "; none when no word is left.
std::optional<std::string> user_search_tsquery(std::string_view text);

// Users whose search vector matches the prefix query, best ranked first (username over e-mail
// over home server), ties by username; at most `limit`.
boost::asio::awaitable<std::expected<std::vector<User>, UserRepoError>> search_users(PoolPtr pool,
                                                                                   std::string prefix_query,
                                                                                   std::int64_t limit);

}  // namespace vostrel_db::user
