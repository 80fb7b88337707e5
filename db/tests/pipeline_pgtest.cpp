// The worker's pipelined connection: callers of one turn share a write and get their own
// results, an error fails only its statement, a lost connection fails what was in flight and
// the next call opens another (one lost while idle fails nothing), a caller that gives up
// leaves the others' results intact.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "db/pipeline.hpp"
#include "db/pool.hpp"
#include "db/tests/pg_fixture.hpp"

namespace vostrel_db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using Outcome = std::expected<QueryResult, PgError>;
using testing::sleep_for;

struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// Starts the statements in one turn of the worker's loop, in order, and waits for them all.
awaitable<std::vector<Outcome>> together(std::shared_ptr<Pipeline> pipe, std::vector<Statement> statements) {
  auto ex = co_await asio::this_coro::executor;
  auto outcomes = std::make_shared<std::vector<std::optional<Outcome>>>(statements.size());
  auto left = std::make_shared<std::size_t>(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i)
    asio::co_spawn(ex, pipe->query(statements[i].sql, statements[i].params),
                   [outcomes, left, i](std::exception_ptr, Outcome o) {
                     (*outcomes)[i] = std::move(o);
                     --*left;
                   });
  while (*left > 0) co_await sleep_for(1ms);
  std::vector<Outcome> out;
  for (auto& o : *outcomes) out.push_back(std::move(*o));
  co_return out;
}

std::int64_t value(const Outcome& o) {
  if (!o) return -1;
  if (o->size() != 1) return -2;
  auto v = o->row(0).integer("v");
  return v ? *v : -3;
}

std::string text(const Outcome& o) { return o ? "ok" : o.error().text(); }

// Calls run on the first worker of a runtime installed as the process's.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { vostrel_common::runtime::install(&workers_); }
  void TearDown() override { vostrel_common::runtime::install(nullptr); }

  template <class T>
  T on_worker(awaitable<T> task) {
    return asio::co_spawn(workers_.executor(0), std::move(task), asio::use_future).get();
  }

  static PoolPtr make_pool(PoolOptions options = {}) {
    return *create_pool(testing::migrated_database_url(), options);
  }

  vostrel_common::runtime::Workers workers_{2};
};

TEST_F(PipelineTest, CallersOfOneTurnShareOneWriteAndEachGetsItsOwnResult) {
  auto pool = make_pool();
  EXPECT_EQ(pool->pipeline(testing::io().get_executor()), nullptr);  // off the workers: the pool
  auto pipe = on_worker([](PoolPtr pool) -> awaitable<std::shared_ptr<Pipeline>> {
    co_return pool->pipeline(co_await asio::this_coro::executor);
  }(pool));
  ASSERT_NE(pipe, nullptr);
  constexpr int kCallers = 40;
  // The first turn waits for the connection to open: one write. On the open, idle connection
  // the next turn's first statement goes at once and the other 39 together: two.
  const std::uint64_t batches_after[] = {1, 3};
  for (int round = 0; round < 2; ++round) {
    std::vector<Statement> statements;
    for (int i = 0; i < kCallers; ++i)
      statements.push_back({"SELECT $1::int4 * 2 AS v", params(Param::int4(round * 1000 + i))});
    auto outcomes = on_worker(together(pipe, std::move(statements)));
    for (int i = 0; i < kCallers; ++i) EXPECT_EQ(value(outcomes[i]), 2 * (round * 1000 + i)) << text(outcomes[i]);
    EXPECT_EQ(pipe->stats().batches, batches_after[round]) << "round " << round;
  }
  const auto stats = pipe->stats();
  EXPECT_EQ(stats.statements, 2u * kCallers);
  EXPECT_EQ(stats.connections, 1u);
  EXPECT_EQ(pool->stats().open, 0u);  // the pool's own connections stay for other callers
  // Another worker's caller gets that worker's pipeline; the same worker's, the same one.
  auto pipeline_of = [&](std::size_t worker) {
    return asio::co_spawn(workers_.executor(worker), [](PoolPtr pool) -> awaitable<Pipeline*> {
      co_return pool->pipeline(co_await asio::this_coro::executor).get();
    }(pool), asio::use_future).get();
  };
  EXPECT_EQ(pipeline_of(0), pipe.get());
  EXPECT_NE(pipeline_of(1), nullptr);
  EXPECT_NE(pipeline_of(1), pipe.get());
  // A later pool, even one made where this one lay, has pipelines of its own, though the worker
  // last took this one and it is still held.
  pool.reset();
  pool = make_pool();
  EXPECT_NE(pipeline_of(0), nullptr);
  EXPECT_NE(pipeline_of(0), pipe.get());
}

// In one batch, a caller's result comes when the server has it, not with the batch's last one:
// the first caller is answered while the statement behind it still runs, and the last caller,
// whose result leaves with the batch's end, is answered too.
TEST_F(PipelineTest, EachResultOfABatchComesWhenItIsReady) {
  auto pool = make_pool();
  auto seen = on_worker([](PoolPtr pool) -> awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto pipe = pool->pipeline(ex);
    if (auto warm = co_await pipe->query("SELECT 0 AS v"); !warm)
      co_return std::vector<std::string>{text(warm)};
    const auto batches = pipe->stats().batches;
    // On the idle connection the lead goes at once; the two behind it go together.
    auto lead = std::make_shared<std::optional<Outcome>>();
    auto first = std::make_shared<std::optional<Outcome>>();
    auto last = std::make_shared<std::optional<Outcome>>();
    asio::co_spawn(ex, pipe->query("SELECT 0 AS v"),
                   [lead](std::exception_ptr, Outcome o) { *lead = std::move(o); });
    asio::co_spawn(ex, pipe->query("SELECT 1 AS v"),
                   [first](std::exception_ptr, Outcome o) { *first = std::move(o); });
    asio::co_spawn(ex, pipe->query("SELECT 2 AS v FROM pg_sleep(1)"),
                   [last](std::exception_ptr, Outcome o) { *last = std::move(o); });
    while (!*first) co_await sleep_for(1ms);
    std::vector<std::string> out{std::to_string(value(**first)),
                                 *last ? "last already answered" : "last running"};
    while (!*last) co_await sleep_for(5ms);
    out.push_back(std::to_string(value(**last)));
    out.push_back("batches " + std::to_string(pipe->stats().batches - batches));
    co_return out;
  }(pool));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "last running", "2", "batches 2"}));
}

// In one batch: statements before and after a failing one (a run-time error, a text that does
// not parse) get their own results; the failures reach their callers only.
TEST_F(PipelineTest, AnErrorFailsOnlyItsOwnStatement) {
  auto pool = make_pool();
  struct Case {
    const char* sql;
    int param;
    std::int64_t want;    // when it succeeds
    const char* sqlstate;  // when it fails
  };
  const Case cases[] = {
      {"SELECT $1::int4 AS v", 1, 1, nullptr},
      {"SELECT 10 / $1::int4 AS v", 0, 0, "22012"},
      {"SELECT $1::int4 + 100 AS v", 3, 103, nullptr},
      {"SELECT FROM WHERE $1::int4", 4, 0, "42601"},
      {"SELECT $1::int4 AS v", 5, 5, nullptr},
      {"SELECT 10 / $1::int4 AS v", 2, 5, nullptr},
  };
  auto outcomes = on_worker([](PoolPtr pool, const Case* cases, std::size_t n) -> awaitable<std::vector<Outcome>> {
    std::vector<Statement> statements;
    for (std::size_t i = 0; i < n; ++i) statements.push_back({cases[i].sql, params(Param::int4(cases[i].param))});
    co_return co_await together(pool->pipeline(co_await asio::this_coro::executor), std::move(statements));
  }(pool, cases, std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (c.sqlstate) {
      ASSERT_FALSE(outcomes[i]) << c.sql;
      EXPECT_EQ(outcomes[i].error().sqlstate, c.sqlstate) << c.sql << ": " << outcomes[i].error().text();
      EXPECT_FALSE(outcomes[i].error().unavailable());
    } else {
      EXPECT_EQ(value(outcomes[i]), c.want) << c.sql << ": " << text(outcomes[i]);
    }
  }

  // A table that changed shape under a statement prepared on the pipeline: prepared anew.
  testing::sql("CREATE TABLE pipeline_shape (a int4)");
  testing::sql("INSERT INTO pipeline_shape VALUES (1)");
  auto read_shape = [](PoolPtr pool) -> awaitable<Outcome> {
    co_return co_await pool->pipeline(co_await asio::this_coro::executor)
        ->query("SELECT * FROM pipeline_shape WHERE a = $1", params(Param::int4(1)));
  };
  auto before = on_worker(read_shape(pool));
  ASSERT_TRUE(before) << before.error().text();
  testing::sql("ALTER TABLE pipeline_shape ADD COLUMN b int4 DEFAULT 2");
  auto after = on_worker(read_shape(pool));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(*after->row(0).integer("b"), 2);
}

// The backend goes while a batch is in flight: every statement of it fails (none reports a
// success), and the next call opens a new connection.
TEST_F(PipelineTest, ALostConnectionFailsWhatWasInFlightAndTheNextCallReconnects) {
  auto pool = make_pool();
  auto seen = on_worker([](PoolPtr pool) -> awaitable<std::vector<std::string>> {
    auto pipe = pool->pipeline(co_await asio::this_coro::executor);
    std::vector<std::string> errors;
    auto pid = co_await pipe->query("SELECT pg_backend_pid() AS v");
    if (!pid) co_return std::vector<std::string>{"no pid: " + pid.error().text()};
    const auto backend = static_cast<std::int32_t>(value(pid));
    auto ex = co_await asio::this_coro::executor;
    auto outcomes = std::make_shared<std::vector<Outcome>>();
    asio::co_spawn(ex, together(pipe, {{"SELECT pg_sleep(30), 1 AS v", {}}, {"SELECT 2 AS v", {}}}),
                   [outcomes](std::exception_ptr, std::vector<Outcome> o) { *outcomes = std::move(o); });
    // Once the backend runs the sleep, end it from another session.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::vector<std::string>{"no pool connection"};
    for (int i = 0; i < 500; ++i) {
      auto r = co_await conn->query(
          "SELECT count(*)::int8 AS v FROM pg_stat_activity WHERE pid = $1 AND query LIKE '%pg_sleep%' AND state = 'active'",
          params(Param::int4(backend)));
      if (value(r) == 1) break;
      co_await sleep_for(10ms);
    }
    auto ended = co_await conn->query("SELECT pg_terminate_backend($1) AS t", params(Param::int4(backend)));
    if (!ended) co_return std::vector<std::string>{"terminate: " + ended.error().text()};
    while (outcomes->empty()) co_await sleep_for(5ms);
    for (const auto& o : *outcomes) {
      if (o) errors.push_back("succeeded");
      else errors.push_back(o.error().unavailable() ? "unavailable" : "other: " + o.error().text());
    }
    auto next = co_await pipe->query("SELECT pg_backend_pid() AS v");
    errors.push_back(next && value(next) != backend ? "new backend" : "next: " + text(next));
    errors.push_back("connections " + std::to_string(pipe->stats().connections));
    co_return errors;
  }(pool));
  EXPECT_EQ(seen, (std::vector<std::string>{"unavailable", "unavailable", "new backend", "connections 2"}));
}

// The backend goes while the connection is idle (a restart, an administrator): the next call
// does not fail on the dead connection but gets a new one.
TEST_F(PipelineTest, AConnectionLostWhileIdleIsReplacedBeforeTheNextCall) {
  auto pool = make_pool();
  auto seen = on_worker([](PoolPtr pool) -> awaitable<std::vector<std::string>> {
    auto pipe = pool->pipeline(co_await asio::this_coro::executor);
    auto pid = co_await pipe->query("SELECT pg_backend_pid() AS v");
    if (!pid) co_return std::vector<std::string>{"no pid: " + pid.error().text()};
    const auto backend = static_cast<std::int32_t>(value(pid));
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::vector<std::string>{"no pool connection"};
    auto ended = co_await conn->query("SELECT pg_terminate_backend($1) AS t", params(Param::int4(backend)));
    if (!ended) co_return std::vector<std::string>{"terminate: " + ended.error().text()};
    for (int i = 0; i < 500; ++i) {
      auto r = co_await conn->query("SELECT count(*)::int8 AS v FROM pg_stat_activity WHERE pid = $1",
                                    params(Param::int4(backend)));
      if (value(r) == 0) break;
      co_await sleep_for(10ms);
    }
    // The backend has gone; its connection's end reaches this worker's loop at once.
    co_await sleep_for(100ms);
    auto next = co_await pipe->query("SELECT pg_backend_pid() AS v");
    co_return std::vector<std::string>{next && value(next) != backend ? "new backend" : "next: " + text(next),
                                       "connections " + std::to_string(pipe->stats().connections)};
  }(pool));
  EXPECT_EQ(seen, (std::vector<std::string>{"new backend", "connections 2"}));
}

// A cancelled caller gets Cancelled and its result, when it comes, goes nowhere: the statement
// behind it gets its own. A statement past the caller's deadline fails as timed out, the
// connection it held up is given up and those behind it fail; the next call reconnects.
TEST_F(PipelineTest, CallersThatStopWaitingLeaveTheOthersTheirResults) {
  auto pool = make_pool();
  auto cancelled = on_worker([](PoolPtr pool) -> awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto pipe = pool->pipeline(ex);
    asio::cancellation_signal signal;
    auto slow = std::make_shared<std::optional<Outcome>>();
    asio::co_spawn(ex, pipe->query("SELECT pg_sleep(1), 1 AS v"),
                   asio::bind_cancellation_slot(signal.slot(), [slow](std::exception_ptr, Outcome o) { *slow = std::move(o); }));
    auto behind = std::make_shared<std::optional<Outcome>>();
    asio::co_spawn(ex, pipe->query("SELECT 2 AS v"), [behind](std::exception_ptr, Outcome o) { *behind = std::move(o); });
    co_await sleep_for(20ms);
    signal.emit(asio::cancellation_type::terminal);
    while (!*slow || !*behind) co_await sleep_for(5ms);
    auto next = co_await pipe->query("SELECT 3 AS v");
    co_return std::vector<std::string>{text(**slow), std::to_string(value(**behind)), std::to_string(value(next)),
                                       std::to_string(pipe->stats().connections)};
  }(pool));
  EXPECT_EQ(cancelled, (std::vector<std::string>{"operation cancelled", "2", "3", "1"}));

  // The deadline also bounds the reconnection of the call after it, which a loaded machine can
  // stretch past a few hundred milliseconds.
  auto hasty = make_pool(PoolOptions{.statement_timeout = 2s, .server_statement_timeout = 0ms});
  auto timed_out = on_worker([](PoolPtr pool) -> awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto pipe = pool->pipeline(ex);
    auto slow = std::make_shared<std::optional<Outcome>>();
    asio::co_spawn(ex, pipe->query("SELECT pg_sleep(6), 1 AS v"),
                   [slow](std::exception_ptr, Outcome o) { *slow = std::move(o); });
    co_await sleep_for(50ms);
    auto behind = co_await pipe->query("SELECT 2 AS v");
    while (!*slow) co_await sleep_for(5ms);
    auto next = co_await pipe->query("SELECT 3 AS v");
    co_return std::vector<std::string>{
        text(**slow), behind ? "succeeded" : (behind.error().unavailable() ? "unavailable" : text(behind)),
        std::to_string(value(next)), std::to_string(pipe->stats().connections)};
  }(hasty));
  EXPECT_EQ(timed_out, (std::vector<std::string>{"operation timed out", "unavailable", "3", "2"}));
}

}  // namespace
}  // namespace vostrel_db
