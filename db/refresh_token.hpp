#pragma once
// Storage of refresh tokens: only their SHA-256 digests are kept, rows live seven days, and a
// rotation spends the presented token and issues its successor in one transaction.

#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "db/txn.hpp"

namespace vostrel_db::refresh_token {

enum class RefreshTokenErrorKind { Pool, Postgres, InvalidToken };

struct RefreshTokenError : RepoError<RefreshTokenErrorKind> {
  using Kind = RefreshTokenErrorKind;
  using RepoError::RepoError;
  // "pool: ...", "postgres: ...", "invalid or expired refresh token".
  std::string text() const;
};

struct RotatedRefreshToken {
  std::string user_ref;
  std::string token;
  Timestamp expires_at;
};

// Inserts a new token for `user_ref` inside the caller's transaction; returns the token text
// (which exists nowhere else) and its expiry. Nothing is committed here.
boost::asio::awaitable<std::expected<std::pair<std::string, Timestamp>, PgError>> insert_refresh_token(
    Transaction& tx, std::string user_ref, Timestamp now);

// Spends `token` (valid while expires_at > now) and issues its successor for the same user.
// Of two concurrent rotations of one token exactly one succeeds; the other gets InvalidToken.
boost::asio::awaitable<std::expected<RotatedRefreshToken, RefreshTokenError>> rotate_refresh_token(
    PoolPtr pool, std::string token, Timestamp now);

// A rotation whose successor is stored but not committed: the presented token's row is locked
// and deleted inside `tx`. The caller does the rest of its work in `tx`, then commits with
// commit_rotation; dropped or rolled back instead, the presented token stays usable.
struct PendingRotation {
  Transaction tx;
  RotatedRefreshToken rotated;
};

// The first half of rotate_refresh_token: everything but the commit. Errors as it has them;
// the transaction is rolled back before an error is returned.
boost::asio::awaitable<std::expected<PendingRotation, RefreshTokenError>> begin_rotation(PoolPtr pool,
                                                                                        std::string token,
                                                                                        Timestamp now);
// Commits; a failed commit is Postgres.
boost::asio::awaitable<std::expected<RotatedRefreshToken, RefreshTokenError>> commit_rotation(
    PendingRotation pending);

// Login's cap inside the caller's transaction: when the user holds 10 or more rows, expired ones
// included, the oldest by created_at go until nine are left.
boost::asio::awaitable<std::expected<void, RefreshTokenError>> evict_excess_refresh_tokens(
    Transaction& tx, std::string user_ref);

// Login's issue: eviction, then a new token, in one transaction. Returns the token text and its
// expiry (now + 604800 s); on any failure nothing changes.
boost::asio::awaitable<std::expected<std::pair<std::string, Timestamp>, RefreshTokenError>>
issue_refresh_token(PoolPtr pool, std::string user_ref, Timestamp now);

// Deletes the row whose digest is that of `token`, expired or not, outside any transaction.
// Returns the number of rows deleted (0 or 1).
boost::asio::awaitable<std::expected<std::uint64_t, RefreshTokenError>> revoke_refresh_token(
    PoolPtr pool, std::string token);

}  // namespace vostrel_db::refresh_token
