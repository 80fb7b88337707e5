#pragma once
// Storage of refresh tokens: only their SHA-256 digests are kept, rows live seven days, and a
// rotation spends the presented token and issues its successor in one transaction.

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

}  // namespace vostrel_db::refresh_token
