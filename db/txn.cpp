/*
 * Runs a PostgreSQL transaction on one pooled connection and settles what happened when the answer
 * to COMMIT is lost. begin keeps the transaction's id next to the connection, which query and
 * rollback then use. commit tells a success, a refusal with a SQLSTATE and silence apart; on
 * silence it drops the connection and ended asks the server about the id over another one.
 * commit_failure marks the error when that gives no outcome either.
 */
#include "db/txn.hpp"

#include <charconv>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/repo_error.hpp"

#include "common/log.hpp"

namespace vostrel_db {

// The SQLSTATE alone decides: with one, the server answered and the error passes unchanged.
// Without one, it is rebuilt as Kind::Statement with outcome_unknown set and the old message kept
// behind kCommitOutcomeUnknown.
PgError commit_failure(PgError error) {
  if (!error.sqlstate.empty()) return error;
  PgError unknown{PgError::Kind::Statement, std::string(kCommitOutcomeUnknown) + error.message, {}};
  unknown.outcome_unknown = true;
  return unknown;
}

namespace {

enum class Ended { Committed, RolledBack, Unknown };

// How transaction `xid` ended, asked on another connection. A transaction still open is waited for
// a little: its session is being ended.
boost::asio::awaitable<Ended> ended(PoolPtr pool, std::int64_t xid) {
  constexpr auto kCheckDeadline = std::chrono::seconds(2);
  constexpr auto kPoll = std::chrono::milliseconds(20);
  auto conn = co_await pool->acquire();
  if (!conn) co_return Ended::Unknown;
  const auto give_up = std::chrono::steady_clock::now() + kCheckDeadline;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto r = co_await (*conn)->query("SELECT txid_status($1) AS s", params(Param::int8(xid)), kCheckDeadline);
    if (!r || r->empty()) co_return Ended::Unknown;
    auto status = r->row(0).opt_text("s");
    // The status is NULL for a transaction too old for the server to remember.
    if (!status || !*status) co_return Ended::Unknown;
    if (**status == "committed") co_return Ended::Committed;
    if (**status == "aborted") co_return Ended::RolledBack;
    // Stops when the next poll would reach the deadline: at 1.985 s, adding 0.020 s passes 2 s.
    // Time spent in acquire is not counted, since give_up is set after it.
    if (std::chrono::steady_clock::now() + kPoll >= give_up) co_return Ended::Unknown;
    timer.expires_after(kPoll);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Ended::Unknown;
  }
}

}  // namespace

boost::asio::awaitable<std::expected<Transaction, PgError>> Transaction::begin(PooledConnection conn) {
  // txid_current assigns an id at once, even if nothing is written later, so commit has one to ask
  // about.
  auto r = co_await conn.script("START TRANSACTION; SELECT txid_current()::text AS xid");
  if (!r) co_return std::unexpected(r.error());
  // An id that is missing or does not parse does not fail begin; it stays empty, and commit then
  // reports a lost answer as unknown.
  std::optional<std::int64_t> xid;
  if (!r->empty()) {
    if (auto text = r->row(0).text("xid"); text) {
      std::int64_t v = 0;
      if (std::from_chars(text->data(), text->data() + text->size(), v).ec == std::errc{}) xid = v;
    }
  }
  co_return Transaction(std::move(conn), xid);
}

boost::asio::awaitable<std::expected<QueryResult, PgError>> Transaction::query(std::string sql,
                                                                               std::vector<Param> params) {
  co_return co_await conn_.query(std::move(sql), std::move(params));
}

boost::asio::awaitable<std::expected<void, PgError>> Transaction::commit() {
  auto r = co_await conn_.query("COMMIT");
  if (r) co_return std::expected<void, PgError>{};
  if (!r.error().sqlstate.empty() || !xid_) co_return std::unexpected(commit_failure(std::move(r.error())));
  // The answer never came. Ending the session first means a COMMIT the server has not read yet
  // can no longer take effect, so the answer from another connection is final.
  auto pool = conn_.pool();
  conn_.discard();
  switch (co_await ended(std::move(pool), *xid_)) {
    case Ended::Committed:
      vostrel_common::log::warn("vostrel_db::txn", "postgres COMMIT answer lost; the transaction committed",
                                {{"xid", std::to_string(*xid_)}, {"error", r.error().text()}});
      co_return std::expected<void, PgError>{};
    case Ended::RolledBack: co_return std::unexpected(std::move(r.error()));
    case Ended::Unknown: break;
  }
  co_return std::unexpected(commit_failure(std::move(r.error())));
}

boost::asio::awaitable<void> Transaction::rollback() {
  auto r = co_await conn_.query("ROLLBACK");
  if (!r)
    vostrel_common::log::warn("vostrel_db::txn", "postgres transaction rollback failed",
                              {{"error", r.error().text()}});
}

}  // namespace vostrel_db
