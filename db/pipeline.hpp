#pragma once
// Single read-only statements of one worker thread over one PostgreSQL connection in pipeline
// mode. A statement on an idle connection goes at once; those that the worker's callers add
// while statements are in flight go out together at the end of the turn of its event loop, in
// one write ending in one Sync, so a busy backend takes several per wake-up. The server sends
// each result as soon as it has it, and each is handed back in order on the same thread. An
// error fails only its own caller: the statements after it in the batch, which the server
// skipped, are sent again. A lost
// connection fails every statement in flight; the next call opens a new connection, set up as
// the pool's are. One lost while idle is dropped when the server's end of it arrives, failing
// nothing. Each call has the pool's statement deadline; a caller that stops waiting
// (deadline, cancellation) leaves its statement to complete unseen. A statement still
// unanswered at its deadline (past the server's own statement_timeout) closes the connection,
// failing the statements behind it. Use it on its worker's thread only.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/connection.hpp"
#include "db/pg.hpp"
#include "db/pool.hpp"

namespace vostrel_db {

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  Pipeline(boost::asio::any_io_executor executor, std::string url, PoolOptions options);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // One statement that changes nothing (it may be sent twice), outside any transaction.
  boost::asio::awaitable<std::expected<QueryResult, PgError>> query(std::string sql, std::vector<Param> params = {});

  struct Stats {
    std::uint64_t statements = 0;   // sent, again-sent ones included
    std::uint64_t batches = 0;      // writes ending in a Sync
    std::uint64_t connections = 0;  // opened
  };
  Stats stats() const { return stats_; }

 private:
  struct Call;
  struct Link;
  void schedule_send();
  void send_waiting();
  void open_link();
  static boost::asio::awaitable<void> read(std::weak_ptr<Pipeline> weak, std::shared_ptr<Link> link);
  boost::asio::awaitable<void> write(std::shared_ptr<Link> link);
  void fail_link(std::shared_ptr<Link> link, const PgError& error);
  void passed_deadline(const std::shared_ptr<Call>& call);
  void watch();

  boost::asio::any_io_executor executor_;
  std::string url_;
  PoolOptions options_;
  std::deque<std::shared_ptr<Call>> waiting_;  // not sent yet, in order
  std::shared_ptr<Link> link_;
  bool opening_ = false;
  bool send_posted_ = false;
  boost::asio::steady_timer watchdog_;  // the deadlines of the calls waiting
  bool watching_ = false;
  Stats stats_;
};

// One statement that changes nothing: on a worker's thread it joins that worker's pipeline, so
// many callers at once never queue for a pooled connection; elsewhere it takes a pooled one. E is
// made from the PgError or PoolError.
template <class E>
boost::asio::awaitable<std::expected<QueryResult, E>> read_statement(PoolPtr pool, std::string sql,
                                                                     std::vector<Param> params = {}) {
  if (auto pipeline = pool->pipeline(co_await boost::asio::this_coro::executor)) {
    auto r = co_await pipeline->query(std::move(sql), std::move(params));
    if (!r) co_return std::unexpected(E(r.error()));
    co_return std::move(*r);
  }
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(sql, std::move(params));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return std::move(*r);
}

}  // namespace vostrel_db
