#pragma once
// Transactions: a pooled connection on which "START TRANSACTION" ran (default isolation and
// access mode). The body of the work decides how it ends with a TxnOutcome and
// finish_transaction commits or rolls back. A Transaction dropped unfinished hands its
// connection back inside the transaction, and the pool rolls it back before reuse.
// Nothing is retried; transactions do not nest.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace vostrel_db {

template <class T, class E>
class TxnOutcome {
 public:
  enum class Kind { Commit, Rollback, Err };

  static TxnOutcome Commit(T value) { return TxnOutcome(Kind::Commit, std::move(value), std::nullopt); }
  static TxnOutcome Rollback(T value) { return TxnOutcome(Kind::Rollback, std::move(value), std::nullopt); }
  static TxnOutcome Err(E error) { return TxnOutcome(Kind::Err, std::nullopt, std::move(error)); }

  Kind kind() const { return kind_; }
  T take_value() { return std::move(*value_); }
  E take_error() { return std::move(*error_); }

 private:
  TxnOutcome(Kind k, std::optional<T> v, std::optional<E> e)
      : kind_(k), value_(std::move(v)), error_(std::move(e)) {}
  Kind kind_;
  std::optional<T> value_;
  std::optional<E> error_;
};

class Transaction {
 public:
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;

  // Issues "START TRANSACTION" on the connection and learns the transaction's id in the same
  // round trip.
  static boost::asio::awaitable<std::expected<Transaction, PgError>> begin(PooledConnection conn);

  boost::asio::awaitable<std::expected<QueryResult, PgError>> query(std::string sql,
                                                                   std::vector<Param> params = {});
  // COMMIT; no ROLLBACK follows a failed COMMIT. When its answer never comes, the connection is
  // closed and another one asks the server how the transaction ended: committed is a success,
  // rolled back keeps the error (nothing was written), and an outcome it cannot learn becomes
  // commit_failure's error.
  boost::asio::awaitable<std::expected<void, PgError>> commit();
  // ROLLBACK; a failure is logged as "postgres transaction rollback failed", never returned.
  boost::asio::awaitable<void> rollback();

  PooledConnection& connection() { return conn_; }

 private:
  Transaction(PooledConnection conn, std::optional<std::int64_t> xid) : conn_(std::move(conn)), xid_(xid) {}
  PooledConnection conn_;
  std::optional<std::int64_t> xid_;
};

// A COMMIT whose answer never came (time-out, lost session) and whose outcome could not be
// learnt: the server may have committed, so the error must not invite a retry as an unavailable
// database does. A COMMIT the server refused (it reported a SQLSTATE) committed nothing and keeps
// its error.
PgError commit_failure(PgError error);

// Ends the transaction as the body decided: Commit -> COMMIT and the value (a failed
// commit becomes E, see Transaction::commit); Rollback -> ROLLBACK and the value; Err, or a failure
// of the body itself -> ROLLBACK and the error. E must be constructible from PgError.
template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> finish_transaction(
    Transaction tx, std::expected<TxnOutcome<T, E>, E> body) {
  if (!body) {
    co_await tx.rollback();
    co_return std::unexpected(std::move(body.error()));
  }
  auto& outcome = *body;
  switch (outcome.kind()) {
    case TxnOutcome<T, E>::Kind::Commit: {
      auto c = co_await tx.commit();
      if (!c) co_return std::unexpected(E(std::move(c.error())));
      co_return outcome.take_value();
    }
    case TxnOutcome<T, E>::Kind::Rollback:
      co_await tx.rollback();
      co_return outcome.take_value();
    case TxnOutcome<T, E>::Kind::Err:
    default:
      co_await tx.rollback();
      co_return std::unexpected(outcome.take_error());
  }
}

}  // namespace vostrel_db
