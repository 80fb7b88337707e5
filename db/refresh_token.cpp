/*
 * Issues, rotates, caps and revokes refresh tokens as rows of refresh_tokens, found again by the
 * digest of the presented text. Login locks the user's row, evicts and inserts in one transaction;
 * rotation locks the token's row, deletes it and inserts a successor in another, which
 * begin_rotation leaves open and commit_rotation closes. insert_refresh_token is the last write of
 * both and works in the caller's transaction. Creation, expiry and the validity test all use the
 * caller's `now`, not the database clock.
 */
#include "db/refresh_token.hpp"

#include "auth/refresh_token.hpp"
#include "common/uuid.hpp"

namespace vostrel_db::refresh_token {

namespace {

// Views the string's own buffer without copying it, so the string must outlive each use of the
// span. The callers pass a digest held in their coroutine frame, which lasts across the co_await.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// InvalidToken has no cause to show: an unknown, an expired and an already spent token read the
// same.
std::string RefreshTokenError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::InvalidToken: return "invalid or expired refresh token";
  }
  // Reached only by a value outside the enumeration; the switch returns for each named kind.
  return cause;
}

// Returns the bare PgError so that each caller can wrap it in its own error type. Only the digest
// is bound to the statement; the token text goes back to the caller alone.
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

using boost::asio::awaitable;
using E = RefreshTokenError;

// Locks, deletes and replaces the presented token's row; the caller's transaction decides.
awaitable<std::expected<RotatedRefreshToken, E>> rotate_in(Transaction& tx, std::string digest,
                                                           Timestamp now) {
  // The row lock serialises concurrent rotations of one token; the loser then finds no row.
  auto found = co_await tx.query(
      "SELECT user_ref FROM refresh_tokens WHERE token_hash = $1 AND expires_at > $2 FOR UPDATE",
      params(Param::bytea(bytes_of(digest)), Param::timestamptz(now)));
  if (!found) co_return std::unexpected(E(found.error()));
  // Unknown, expired and already spent tokens all end here as an empty result. The comparison is
  // strict, so a token whose expires_at equals `now` is already expired.
  if (found->empty()) co_return std::unexpected(E(RefreshTokenErrorKind::InvalidToken));
  auto user_ref = found->row(0).text("user_ref");
  if (!user_ref) co_return std::unexpected(E(user_ref.error()));
  // The row is still locked by the select above, so no other transaction can take it between the
  // two statements.
  auto deleted = co_await tx.query("DELETE FROM refresh_tokens WHERE token_hash = $1",
                                   params(Param::bytea(bytes_of(digest))));
  if (!deleted) co_return std::unexpected(E(deleted.error()));
  // The successor gets a full lifetime counted from `now`, not the rest of the old one. One row
  // goes and one comes, so a rotation does not raise the user's row count and needs no eviction.
  auto successor = co_await insert_refresh_token(tx, *user_ref, now);
  if (!successor) co_return std::unexpected(E(successor.error()));
  co_return RotatedRefreshToken{*user_ref, std::move(successor->first), successor->second};
}

}  // namespace

// On success the open transaction moves into the result, and with it the lock on the presented
// token's row. A caller that holds the result for long therefore keeps a second rotation of that
// token waiting.
awaitable<std::expected<PendingRotation, E>> begin_rotation(PoolPtr pool, std::string token, Timestamp now) {
  std::string digest = vostrel_auth::refresh_token::hash_refresh_token(token);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto rotated = co_await rotate_in(*tx, std::move(digest), now);
  if (!rotated) {
    // The rotation's own error is what the caller gets; the outcome of the rollback is not looked
    // at.
    co_await tx->rollback();
    co_return std::unexpected(std::move(rotated.error()));
  }
  co_return PendingRotation{std::move(*tx), std::move(*rotated)};
}

// Takes the rotation by value, so it is used up whether or not the commit succeeds. The
// successor's text is released only after the commit has been confirmed.
awaitable<std::expected<RotatedRefreshToken, E>> commit_rotation(PendingRotation pending) {
  auto committed = co_await pending.tx.commit();
  if (!committed) co_return std::unexpected(E(committed.error()));
  co_return std::move(pending.rotated);
}

awaitable<std::expected<RotatedRefreshToken, E>> rotate_refresh_token(PoolPtr pool, std::string token,
                                                                      Timestamp now) {
  auto pending = co_await begin_rotation(std::move(pool), std::move(token), now);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  co_return co_await commit_rotation(std::move(*pending));
}

// Needs a lock that keeps the user's rows from changing between the count and the delete;
// issue_body takes it on the users row before calling.
awaitable<std::expected<void, E>> evict_excess_refresh_tokens(Transaction& tx, std::string user_ref) {
  auto counted = co_await tx.query("SELECT COUNT(*)::bigint AS count FROM refresh_tokens WHERE user_ref = $1",
                                   params(Param::text(user_ref)));
  if (!counted) co_return std::unexpected(E(counted.error()));
  // COUNT without GROUP BY yields one row even for a user with no tokens, so an empty result is a
  // broken reply, not a zero.
  if (counted->empty()) {
    co_return std::unexpected(E(PgError{PgError::Kind::Decode, "COUNT returned no row", {}}));
  }
  auto count = counted->row(0).integer("count");
  if (!count) co_return std::unexpected(E(count.error()));
  // Nine are kept to leave room for the one about to be inserted. With 12 rows the excess is 3 and
  // the three oldest go; with 9 it is 0 and nothing is deleted.
  const std::int64_t excess = *count - 9;
  if (excess <= 0) co_return std::expected<void, E>();
  auto deleted = co_await tx.query(
      "DELETE FROM refresh_tokens WHERE id IN ( SELECT id FROM refresh_tokens WHERE user_ref = $1 "
      "ORDER BY created_at ASC LIMIT $2 )",
      params(Param::text(user_ref), Param::int8(excess)));
  if (!deleted) co_return std::unexpected(E(deleted.error()));
  co_return std::expected<void, E>();
}

namespace {

using Issued = std::pair<std::string, Timestamp>;

awaitable<std::expected<TxnOutcome<Issued, E>, E>> issue_body(Transaction& tx, std::string user_ref,
                                                               Timestamp now) {
  // Concurrent logins of one user take turns, so each counts what the one before left: without
  // it two could both evict and insert past the cap, or deadlock deleting the same rows.
  auto locked = co_await tx.query("SELECT 1 FROM users WHERE user_ref = $1 FOR NO KEY UPDATE",
                                  params(Param::text(user_ref)));
  if (!locked) co_return std::unexpected(E(locked.error()));
  // Evicting first keeps the new token among the ten that are left.
  auto evicted = co_await evict_excess_refresh_tokens(tx, user_ref);
  if (!evicted) co_return std::unexpected(std::move(evicted.error()));
  auto issued = co_await insert_refresh_token(tx, std::move(user_ref), now);
  if (!issued) co_return std::unexpected(E(issued.error()));
  co_return TxnOutcome<Issued, E>::Commit(std::move(*issued));
}

}  // namespace

awaitable<std::expected<Issued, E>> issue_refresh_token(PoolPtr pool, std::string user_ref, Timestamp now) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await issue_body(*tx, std::move(user_ref), now);
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

// A single statement, so it needs no explicit transaction. A token with no row is a success with
// count 0, which makes a repeated logout harmless.
awaitable<std::expected<std::uint64_t, E>> revoke_refresh_token(PoolPtr pool, std::string token) {
  std::string digest = vostrel_auth::refresh_token::hash_refresh_token(token);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto deleted = co_await conn->query("DELETE FROM refresh_tokens WHERE token_hash = $1",
                                      params(Param::bytea(bytes_of(digest))));
  if (!deleted) co_return std::unexpected(E(deleted.error()));
  co_return deleted->affected_rows();
}

}  // namespace vostrel_db::refresh_token
