#include "db/refresh_token.hpp"

#include "auth/refresh_token.hpp"
#include "common/uuid.hpp"

namespace vostrel_db::refresh_token {

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string RefreshTokenError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::InvalidToken: return "invalid or expired refresh token";
  }
  return cause;
}

boost::asio::awaitable<std::expected<std::pair<std::string, Timestamp>, PgError>> insert_refresh_token(
    Transaction& tx, std::string user_ref, Timestamp now) {
  std::string token = vostrel_auth::refresh_token::generate_refresh_token();
  std::string digest = vostrel_auth::refresh_token::hash_refresh_token(token);
  Timestamp expires_at = now + std::chrono::seconds(vostrel_auth::refresh_token::kLifetimeSeconds);
  auto r = co_await tx.query(
      "INSERT INTO refresh_tokens (id, user_ref, token_hash, created_at, expires_at) VALUES ($1, $2, $3, $4, $5)",
      params(Param::uuid(vostrel_common::uuid_v4().bytes), Param::text(user_ref), Param::bytea(bytes_of(digest)),
             Param::timestamptz(now), Param::timestamptz(expires_at)));
  if (!r) co_return std::unexpected(r.error());
  co_return std::pair{std::move(token), expires_at};
}

namespace {

boost::asio::awaitable<std::expected<TxnOutcome<RotatedRefreshToken, RefreshTokenError>, RefreshTokenError>>
rotate_body(Transaction& tx, std::string digest, Timestamp now) {
  using Outcome = TxnOutcome<RotatedRefreshToken, RefreshTokenError>;
  // The row lock serialises concurrent rotations of one token; the loser then finds no row.
  auto found = co_await tx.query(
      "SELECT user_ref FROM refresh_tokens WHERE token_hash = $1 AND expires_at > $2 FOR UPDATE",
      params(Param::bytea(bytes_of(digest)), Param::timestamptz(now)));
  if (!found) co_return std::unexpected(RefreshTokenError(found.error()));
  if (found->empty()) co_return Outcome::Err(RefreshTokenError(RefreshTokenErrorKind::InvalidToken));
  auto user_ref = found->row(0).text("user_ref");
  if (!user_ref) co_return std::unexpected(RefreshTokenError(user_ref.error()));
  auto deleted = co_await tx.query("DELETE FROM refresh_tokens WHERE token_hash = $1",
                                   params(Param::bytea(bytes_of(digest))));
  if (!deleted) co_return std::unexpected(RefreshTokenError(deleted.error()));
  auto successor = co_await insert_refresh_token(tx, *user_ref, now);
  if (!successor) co_return std::unexpected(RefreshTokenError(successor.error()));
  co_return Outcome::Commit(RotatedRefreshToken{*user_ref, std::move(successor->first), successor->second});
}

}  // namespace

boost::asio::awaitable<std::expected<RotatedRefreshToken, RefreshTokenError>> rotate_refresh_token(
    PoolPtr pool, std::string token, Timestamp now) {
  std::string digest = vostrel_auth::refresh_token::hash_refresh_token(token);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(RefreshTokenError(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(RefreshTokenError(tx.error()));
  auto body = co_await rotate_body(*tx, std::move(digest), now);
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

}  // namespace vostrel_db::refresh_token
