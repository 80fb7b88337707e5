#pragma once
// The connection pool of a service. Built from the database URL alone; connections are
// opened on first use and reused. acquire() hands out a PooledConnection, a RAII handle
// whose destruction routes the connection by state: broken -> destroyed; idle -> requeued;
// left busy by a cancelled caller, or inside a transaction -> drained or rolled back in the
// background and requeued only if it comes back idle. Idle connections are kept per I/O
// context and handed to callers of the same context first; one taken over from another
// context is moved to the caller's, so a query's completion wakes the caller's own thread.
// A caller finding every connection busy queues for at most the acquire time-out; past the
// bound on waiters it fails at once with the pool's numbers. Every statement has a deadline
// on both sides: the server's statement_timeout and the client's own, a little longer.
// Thread-safe; share it by PoolPtr.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/keyed_turns.hpp"
#include "db/connection.hpp"
#include "db/pg.hpp"

namespace vostrel_db {

// The bounds keep a request that waits for the database under about ten seconds: the wait
// for a connection (opening one included) plus one statement.
struct PoolOptions {
  std::size_t max_size = 16;
  std::size_t max_waiting = 4096;
  Duration acquire_timeout = std::chrono::seconds(4);
  Duration connect_timeout = std::chrono::seconds(4);
  // The client's deadline for one statement.
  Duration statement_timeout = std::chrono::seconds(6);
  // The server's statement_timeout on pooled connections (whole milliseconds; zero leaves the
  // server's setting). Shorter than the client's deadline, so a slow statement is cancelled by
  // the server and its connection stays usable.
  Duration server_statement_timeout = std::chrono::seconds(5);
  Duration drain_timeout = std::chrono::seconds(5);
};

// Failure to build a pool (Create) or to take a connection from it (the other cases).
struct PoolError {
  enum class Kind { Create, Postgres, Exhausted, Timeout, Cancelled };
  Kind kind;
  std::string cause;
  // Create: "connection pool: <cause>"; Postgres: "postgres client: <cause>";
  // the others carry their message ("no connection available: active 16 of 16, waiting 64").
  std::string text() const;
  // Every case but Create: the database cannot serve the caller now (busy, slow or gone).
  bool unavailable() const { return kind != Kind::Create; }
};

class Pool;
using PoolPtr = std::shared_ptr<Pool>;
class Pipeline;

// Opens a connection set up as the pool's are (no JIT, the server's statement_timeout).
boost::asio::awaitable<std::expected<std::unique_ptr<PgConnection>, PgError>> open_pool_connection(
    std::string url, PoolOptions options, Duration timeout);

class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  PgConnection& operator*() const { return *conn_; }
  PgConnection* operator->() const { return conn_.get(); }

  // A statement with the pool's statement deadline.
  boost::asio::awaitable<std::expected<QueryResult, PgError>> query(std::string sql,
                                                                   std::vector<Param> params = {});
  // Statements in one simple-protocol message, with the same deadline (PgConnection::execute_script).
  boost::asio::awaitable<std::expected<QueryResult, PgError>> script(std::string sql);
  const PoolPtr& pool() const { return pool_; }
  // Closes the connection now, ending its session, instead of handing it back.
  void discard();

 private:
  friend class Pool;
  PooledConnection(PoolPtr pool, std::unique_ptr<PgConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PoolPtr pool_;
  std::unique_ptr<PgConnection> conn_;
};

struct PoolStats {
  std::size_t open = 0;     // connections that exist or are being opened
  std::size_t idle = 0;
  std::size_t waiting = 0;
  std::size_t max_size = 0;
  std::size_t rebound = 0;  // idle connections handed to a caller of another I/O context
  std::size_t timeouts = 0; // acquires that gave up after the acquire time-out
  std::uint64_t statements = 0;  // statements sent through the pool's connections so far
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string url, PoolOptions options);
  ~Pool();

  boost::asio::awaitable<std::expected<PooledConnection, PoolError>> acquire();
  // A connection of its own outside the pool's count and bounds (for session-long locks).
  boost::asio::awaitable<std::expected<std::unique_ptr<PgConnection>, PoolError>> open_dedicated();
  // The pipelined connection of the worker whose executor `caller` is (see db/pipeline.hpp),
  // outside the pool's count; none off the process's workers, whose callers use acquire().
  std::shared_ptr<Pipeline> pipeline(const boost::asio::any_io_executor& caller);
  PoolStats stats() const;
  const PoolOptions& options() const { return options_; }
  // Turns per row for callers that would queue on one row's lock (a user's live row): taken
  // before acquire(), they keep such a queue to one pooled connection per row and process.
  const std::shared_ptr<vostrel_common::KeyedTurns>& row_turns() const { return row_turns_; }

 private:
  friend class PooledConnection;
  struct State;
  void release(std::unique_ptr<PgConnection> conn);
  void give_back(std::unique_ptr<PgConnection> conn);
  static boost::asio::awaitable<void> recover(PoolPtr pool, std::unique_ptr<PgConnection> conn);
  std::string url_;
  PoolOptions options_;
  std::unique_ptr<State> state_;
  std::shared_ptr<vostrel_common::KeyedTurns> row_turns_ = vostrel_common::KeyedTurns::create();
};

// Copies the URL into a pool configuration and builds the pool; does not connect. Fails
// with PoolError::Create only, for a URL that libpq cannot parse.
std::expected<PoolPtr, PoolError> create_pool(std::string_view database_url, PoolOptions options = {});

}  // namespace vostrel_db
