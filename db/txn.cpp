#include "db/txn.hpp"

#include "db/repo_error.hpp"

#include "common/log.hpp"

namespace vostrel_db {

PgError commit_failure(PgError error) {
  if (!error.sqlstate.empty()) return error;
  return PgError{PgError::Kind::Statement, std::string(kCommitOutcomeUnknown) + error.message, {}};
}

boost::asio::awaitable<std::expected<Transaction, PgError>> Transaction::begin(PooledConnection conn) {
  auto r = co_await conn.query("START TRANSACTION");
  if (!r) co_return std::unexpected(r.error());
  co_return Transaction(std::move(conn));
}

boost::asio::awaitable<std::expected<QueryResult, PgError>> Transaction::query(std::string sql,
                                                                               std::vector<Param> params) {
  co_return co_await conn_.query(std::move(sql), std::move(params));
}

boost::asio::awaitable<std::expected<void, PgError>> Transaction::commit() {
  auto r = co_await conn_.query("COMMIT");
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, PgError>{};
}

boost::asio::awaitable<void> Transaction::rollback() {
  auto r = co_await conn_.query("ROLLBACK");
  if (!r)
    vostrel_common::log::warn("vostrel_db::txn", "postgres transaction rollback failed",
                              {{"error", r.error().text()}});
}

}  // namespace vostrel_db
