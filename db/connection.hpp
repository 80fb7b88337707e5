#pragma once
// One PostgreSQL connection driven by socket readiness on the Asio runtime: libpq's
// non-blocking calls send and read, the socket is awaited, so no thread blocks on the
// database. Every call has a deadline; a call whose deadline passes or whose awaiting
// coroutine is cancelled returns Timeout or Cancelled and may leave a statement in flight
// (state() == Active), which drain() finishes. Not for concurrent use: one caller at a time.
// The fixed statements of the stores are prepared once per connection and then only bound
// and executed, so the server parses and plans each of them once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pg.hpp"

namespace vostrel_db {

using Duration = std::chrono::steady_clock::duration;

enum class ConnState { Idle, Active, InTransaction, InError, Broken };

// The outcome of one statement sent in pipeline mode, and whether it may simply be sent again:
// Aborted, skipped by the server after an earlier statement of its batch failed; Stale, its
// prepared form outlived a change of the table it reads (prepared anew when sent again).
struct PipelinedOutcome {
  enum class Redo { No, Aborted, Stale };
  std::expected<QueryResult, PgError> result;
  Redo redo = Redo::No;
};

class PgConnection {
 public:
  // Opens a connection from a URL or key/value conninfo. TLS is never offered: a URL whose
  // sslmode demands it is refused. Errors: Connect (bad URL, refused, login failed), Timeout.
  static boost::asio::awaitable<std::expected<std::unique_ptr<PgConnection>, PgError>> connect(
      std::string url, Duration timeout);

  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // One statement over the extended protocol, parameters and results in binary form. A
  // SELECT, INSERT, UPDATE, DELETE or WITH statement is prepared on first use and reused. A
  // write outside a transaction whose answer never came after it was sent fails with
  // outcome_unknown set.
  boost::asio::awaitable<std::expected<QueryResult, PgError>> query(std::string sql,
                                                                   std::vector<Param> params,
                                                                   Duration timeout);
  // The number of statements prepared on this connection.
  std::size_t prepared_count() const;
  // Moves the socket's readiness waits to `executor` (the connection must not be busy), so
  // that the caller's own thread sees the completions.
  void rebind(boost::asio::any_io_executor executor);
  // Several statements in one simple-protocol message (migration scripts); no parameters. The
  // rows of the last statement that returned any, in text form.
  boost::asio::awaitable<std::expected<QueryResult, PgError>> execute_script(std::string sql,
                                                                            Duration timeout);
  // Reads and discards the results of a statement left in flight by a cancelled call.
  boost::asio::awaitable<std::expected<void, PgError>> drain(Duration timeout);

  ConnState state() const;
  boost::asio::any_io_executor executor() const;

  // Pipeline mode, for one driver on the connection's executor; the calls above are then no
  // longer used. send_pipelined() queues a statement (its Parse first when not yet prepared),
  // sync_pipeline() ends a batch and writes it, and next_pipelined() gives each statement's
  // outcome in the order sent, awaiting the socket while it has not arrived. `flush` asks the
  // server to send the statement's result as soon as it has it; the last of a batch needs no
  // such request, as the Sync behind it sends everything (a request there costs the server a
  // write of its own, and the client a read).
  std::expected<void, PgError> enter_pipeline();
  std::expected<void, PgError> send_pipelined(const std::string& sql, const std::vector<Param>& params,
                                              bool flush = true);
  // False when part of the batch still waits for the socket: flush_pipeline() writes it.
  std::expected<bool, PgError> sync_pipeline();
  boost::asio::awaitable<std::expected<void, PgError>> flush_pipeline();
  boost::asio::awaitable<std::expected<PipelinedOutcome, PgError>> next_pipelined();
  // Awaits the socket while no statement is in flight, and reads what came (the results of a
  // batch sent meanwhile, or the server ending the connection, which fails it).
  boost::asio::awaitable<std::expected<void, PgError>> await_input();
  // Ends the socket waits in progress, and every later one, as Cancelled: the connection is
  // being given up.
  void cancel_waits();

 private:
  struct Impl;
  explicit PgConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks a database URL without connecting; the error text is libpq's parse message.
std::expected<void, std::string> check_database_url(const std::string& url);

}  // namespace vostrel_db
