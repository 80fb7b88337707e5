// The pool and connection under load and faults: prepared statements, the caller's I/O
// context, queued callers, deadlines with a slow or frozen server, and login's hashing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/tests/runtime.hpp"
#include "db/password.hpp"
#include "db/pool.hpp"
#include "db/tests/pg_fixture.hpp"
#include "db/txn.hpp"
#include "db/user.hpp"
#include "tests/support/stall_proxy.hpp"

namespace vostrel_db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using testing::run;
using asio::experimental::awaitable_operators::operator||;
using testing::sleep_for;

awaitable<std::int64_t> server_prepared(PooledConnection& conn, const std::string& sql) {
  // Read on another statement of the same session (itself prepared, hence the text filter).
  auto r = co_await conn.query("SELECT count(*)::bigint AS c FROM pg_prepared_statements WHERE statement = $1",
                               params(Param::text(sql)));
  EXPECT_TRUE(r) << r.error().text();
  co_return r ? *r->row(0).integer("c") : -1;
}

awaitable<void> prepared_statements(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  EXPECT_TRUE(conn);
  if (!conn) co_return;
  const std::string add = "SELECT $1::int4 + 1 AS v";
  for (int v : {1, 41}) {
    auto r = co_await conn->query(add, params(Param::int4(v)));
    EXPECT_TRUE(r && *r->row(0).integer("v") == v + 1);
  }
  EXPECT_EQ((*conn)->prepared_count(), 1u);
  EXPECT_EQ(co_await server_prepared(*conn, add), 1);
  // The same text with parameters of another type is another statement.
  auto as_int8 = co_await conn->query(add, params(Param::int8(7)));
  EXPECT_TRUE(as_int8 && *as_int8->row(0).integer("v") == 8);
  // Long texts of one length that differ only in the middle are two statements.
  const std::string pad(100, ' ');
  const std::string one = "SELECT" + pad + "1::int4" + pad + "+ $1::int4 AS v";
  const std::string two = "SELECT" + pad + "2::int4" + pad + "+ $1::int4 AS v";
  for (int round = 0; round < 2; ++round) {
    for (const auto& [sql, v] : {std::pair{&one, 1}, std::pair{&two, 2}}) {
      auto r = co_await conn->query(*sql, params(Param::int4(10)));
      EXPECT_TRUE(r && *r->row(0).integer("v") == 10 + v) << *sql;
    }
  }
  const auto before = (*conn)->prepared_count();
  EXPECT_EQ(before, 5u);  // the two forms, the two long texts and the pg_prepared_statements read

  // Transaction control runs unnamed; a statement that does not parse is not kept.
  auto tx = co_await Transaction::begin(std::move(*conn));
  EXPECT_TRUE(tx);
  if (!tx) co_return;
  EXPECT_TRUE(co_await tx->commit());
  auto& again = tx->connection();
  auto bad = co_await again.query("SELECT FROM WHERE");
  EXPECT_TRUE(!bad && bad.error().sqlstate == "42601");
  EXPECT_EQ(again->prepared_count(), before);
  EXPECT_EQ(again->state(), ConnState::Idle);

  // A table changing shape under a prepared statement: prepared again, outside a transaction.
  auto other = co_await pool->acquire();
  EXPECT_TRUE(other);
  if (!other) co_return;
  EXPECT_TRUE(co_await other->query("CREATE TABLE prep_shape (a int4)"));
  EXPECT_TRUE(co_await other->query("INSERT INTO prep_shape VALUES (1)"));
  const std::string all = "SELECT * FROM prep_shape WHERE a = $1";
  auto first = co_await again.query(all, params(Param::int4(1)));
  EXPECT_TRUE(first) << first.error().text();
  EXPECT_TRUE(co_await other->query("ALTER TABLE prep_shape ADD COLUMN b int4 DEFAULT 2"));
  auto second = co_await again.query(all, params(Param::int4(1)));
  EXPECT_TRUE(second) << second.error().text();
  if (second) {
    EXPECT_EQ(*second->row(0).integer("b"), 2);
  }
}

TEST(PreparedStatements, PreparedOnceThenReusedAndRenewedAfterSchemaChange) {
  run(prepared_statements(*create_pool(testing::migrated_database_url(), PoolOptions{.max_size = 2})));
}

// Each caller takes and returns one connection; the pool's single connection moves to the
// context of whoever uses it.
awaitable<const asio::execution_context*> use_once(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return nullptr;
  auto r = co_await conn->query("SELECT 1 AS v");
  if (!r) co_return nullptr;
  co_return &asio::query((*conn)->executor(), asio::execution::context);
}

TEST(Pool, ConnectionWaitsOnTheCallersContext) {
  vostrel_common::testing::Runtime a(1), b(1);
  {
    auto pool = *create_pool(testing::migrated_database_url(), PoolOptions{.max_size = 1});
    EXPECT_EQ(a.run(use_once(pool)), &a.io());
    EXPECT_EQ(b.run(use_once(pool)), &b.io());
    EXPECT_EQ(b.run(use_once(pool)), &b.io());
    EXPECT_EQ(a.run(use_once(pool)), &a.io());
    const auto stats = pool->stats();
    EXPECT_EQ(stats.open, 1u);
    EXPECT_EQ(stats.rebound, 2u);  // to b, and back to a
  }
}

awaitable<bool> hold_briefly(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto r = co_await conn->query("SELECT pg_sleep(0.01)");
  co_return r.has_value();
}

// Far more callers than connections: they queue and are all served in turn.
TEST(Pool, CallersBeyondThePoolQueueAndAreServed) {
  auto pool = *create_pool(testing::migrated_database_url(), PoolOptions{.max_size = 2});
  auto served = run([](PoolPtr pool) -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kCallers = 100;
    auto done = std::make_shared<int>(0);
    auto ok = std::make_shared<int>(0);
    for (int i = 0; i < kCallers; ++i)
      asio::co_spawn(ex, hold_briefly(pool), [done, ok](std::exception_ptr, bool good) {
        ++*done;
        *ok += good ? 1 : 0;
      });
    while (*done < kCallers) co_await sleep_for(5ms);
    co_return *ok;
  }(pool));
  EXPECT_EQ(served, 100);
  EXPECT_EQ(pool->stats().timeouts, 0u);
  EXPECT_LE(pool->stats().open, 2u);
}

using Acquired = std::optional<std::expected<PooledConnection, PoolError>>;

awaitable<void> acquire_into(PoolPtr pool, Acquired& out) { out.emplace(co_await pool->acquire()); }

// The caller at the head of the queue is handed the connection that came back, then is
// destroyed with its context or cancelled before it takes it: the next caller is served instead
// of waiting out its time-out.
TEST(Pool, AHandOffNotTakenPassesToTheNextCaller) {
  for (bool destroyed : {true, false}) {
    SCOPED_TRACE(destroyed ? "destroyed with its context" : "cancelled");
    asio::io_context home, next_io;
    auto first_io = std::make_unique<asio::io_context>();
    auto pool = *create_pool(testing::migrated_database_url(), PoolOptions{.max_size = 1, .acquire_timeout = 10s});
    Acquired held, first, next;
    asio::co_spawn(home, acquire_into(pool, held), asio::detached);
    home.run();
    ASSERT_TRUE(held && *held) << held->error().text();
    asio::cancellation_signal cancel;
    asio::co_spawn(*first_io, acquire_into(pool, first), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    first_io->poll();
    asio::co_spawn(next_io, acquire_into(pool, next), asio::detached);
    next_io.poll();
    ASSERT_EQ(pool->stats().waiting, 2u);
    if (destroyed) {
      held.reset();  // handed to the first in line
      first_io.reset();
    } else {
      // Cancelled once handed the connection, before it resumes to take it.
      asio::post(*first_io, [&] {
        held.reset();
        cancel.emit(asio::cancellation_type::terminal);
      });
      first_io->run();
      ASSERT_TRUE(first);
      EXPECT_TRUE(!*first && first->error().kind == PoolError::Kind::Cancelled) << (*first ? "served" : "");
    }
    next_io.run();
    ASSERT_TRUE(next);
    EXPECT_TRUE(*next) << next->error().text();
    next.reset();
    EXPECT_EQ(pool->stats().waiting, 0u);
  }
}

// A caller on a context that is destroyed without running again: served at once, it lets the
// connection go while the context still exists.
awaitable<void> take_and_discard(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (conn) conn->discard();
}

awaitable<void> take_and_give_back(PoolPtr pool, int rounds, unsigned seed, std::atomic<int>& served,
                                   std::atomic<int>& running) {
  auto ex = co_await asio::this_coro::executor;
  std::mt19937 rng(seed);
  struct Done {
    std::atomic<int>& running;
    ~Done() { --running; }
  } done{running};
  for (int i = 0; i < rounds; ++i) {
    Acquired conn;
    if (rng() % 3 == 0) {
      // Some callers give up early: cancelled while queued, when handed a connection, or opening one.
      asio::steady_timer soon(ex, std::chrono::microseconds(rng() % 2000));
      auto r = co_await (pool->acquire() || soon.async_wait(asio::use_awaitable));
      if (r.index() == 0) conn.emplace(std::move(std::get<0>(r)));
    } else {
      conn.emplace(co_await pool->acquire());
    }
    if (!conn || !*conn) continue;
    ++served;
    // Now and then a hold longer than the others' acquire time-out.
    co_await sleep_for(std::chrono::milliseconds(rng() % 25 == 0 ? 400 : rng() % 2));
  }
}

// Callers on four threads take and give back the pool's two connections, some cancelled and some
// timing out as they queue, while other contexts queue callers and are destroyed with them still
// waiting. No one rings what is gone, and at the end no one is queued and every connection is back.
TEST(Pool, CallersCancelledTimedOutAndDestroyedWithTheirContextLoseNothing) {
  constexpr int kUsers = 4, kRounds = 150, kDoomed = 200, kDoomedCallers = 3;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < kUsers; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  auto pool = *create_pool(testing::migrated_database_url(), PoolOptions{.max_size = 2, .acquire_timeout = 300ms});
  std::atomic<int> served{0}, running{kUsers};
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i) {
    asio::co_spawn(*contexts[i], take_and_give_back(pool, kRounds, 11u + i, served, running), asio::detached);
    users.emplace_back([&io = *contexts[i]] { io.run(); });
  }
  std::thread doomed([&] {
    std::mt19937 rng(5);
    for (int d = 0; d < kDoomed && running > 0; ++d) {
      asio::io_context io(1);
      for (int k = 0; k < kDoomedCallers; ++k) asio::co_spawn(io, take_and_discard(pool), asio::detached);
      io.poll();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
  });
  doomed.join();
  for (auto& t : users) t.join();
  EXPECT_GT(served, 0);
  const auto stats = pool->stats();
  EXPECT_GT(stats.timeouts, 0u);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_EQ(stats.open, stats.idle);
  EXPECT_LE(stats.open, 2u);
  pool.reset();  // its idle connections wait on the contexts
}

awaitable<void> cancelled_by_the_server(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  EXPECT_TRUE(conn);
  if (!conn) co_return;
  auto slow = co_await conn->query("SELECT pg_sleep(5)");
  EXPECT_FALSE(slow);
  if (slow) co_return;
  EXPECT_EQ(slow.error().sqlstate, "57014");
  EXPECT_TRUE(slow.error().unavailable());
  // The session is left clean for the next statement.
  EXPECT_EQ((*conn)->state(), ConnState::Idle);
  auto next = co_await conn->query("SELECT 1 AS v");
  EXPECT_TRUE(next) << next.error().text();
}

TEST(Deadlines, ServerCancelsAStatementPastItsTimeout) {
  run(cancelled_by_the_server(*create_pool(
      testing::migrated_database_url(),
      PoolOptions{.max_size = 1, .statement_timeout = 10s, .server_statement_timeout = 200ms})));
}

awaitable<std::expected<std::int64_t, std::string>> one_statement(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("pool " + std::string(conn.error().unavailable() ? "unavailable: " : ": ") +
                                       conn.error().text());
  auto r = co_await conn->query("SELECT 7 AS v");
  if (!r)
    co_return std::unexpected("statement " + std::string(r.error().unavailable() ? "unavailable: " : ": ") +
                              r.error().text());
  co_return *r->row(0).integer("v");
}

// A pool for a server made to fail: its deadlines end the waits on a frozen server within
// seconds, yet leave a loaded machine the time to connect and answer the steps before the fault
// (at 400 ms, a connection beside a busy database timed out before the fault was armed).
PoolPtr impatient_pool(const std::string& url, std::size_t size) {
  return *create_pool(url, PoolOptions{.max_size = size,
                                       .acquire_timeout = 5s,
                                       .connect_timeout = 5s,
                                       .statement_timeout = 3s,
                                       .drain_timeout = 200ms});
}

// The server stops answering: a statement on an open connection and the wait for a new one
// both end at their deadlines as "unavailable", and the pool recovers once it answers again.
TEST(Deadlines, FrozenServerFailsAtTheDeadlinesThenRecovers) {
  const std::string url = testing::migrated_database_url();
  vostrel_testing::StallProxy proxy(url);
  auto pool = impatient_pool(proxy.route(url), 1);
  auto before = run(one_statement(pool));
  ASSERT_TRUE(before) << before.error();
  proxy.stall(true);
  auto on_open = run(one_statement(pool));
  ASSERT_FALSE(on_open);
  EXPECT_TRUE(on_open.error().starts_with("statement unavailable: operation timed out")) << on_open.error();
  auto on_new = run(one_statement(pool));
  ASSERT_FALSE(on_new);
  EXPECT_TRUE(on_new.error().starts_with("pool unavailable: ")) << on_new.error();
  proxy.stall(false);
  std::expected<std::int64_t, std::string> after = std::unexpected(std::string("not tried"));
  for (int i = 0; i < 50 && !after; ++i) {
    after = run(one_statement(pool));
    if (!after) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, 7);
}

// A write's answer lost on the way. A COMMIT the server answered is a success, learnt from
// another connection; one it never read fails as unavailable (nothing was written); an
// autocommit write that was sent may have been stored, so it is no failure to retry, while a
// write cut before it was sent and a read are; and a COMMIT whose outcome cannot be learnt (the
// server frozen) is unknown.
TEST(LostAnswers, AWriteIsRetriedOnlyWhenNothingWasStored) {
  using Side = vostrel_testing::StallProxy::Side;
  const std::string url = testing::migrated_database_url();
  testing::sql("CREATE TABLE IF NOT EXISTS lost_answer_rows (v text PRIMARY KEY)");
  struct Case {
    const char* name;
    bool in_transaction;
    std::optional<Side> cut;  // none: the whole server freezes
    const char* marker;
    bool succeeds, retry, stored;
  };
  for (const auto& c : {
           Case{"COMMIT answered", true, Side::Server, "COMMIT", true, false, true},
           Case{"COMMIT never read", true, Side::Client, "COMMIT", false, true, false},
           Case{"COMMIT frozen", true, std::nullopt, "", false, false, false},
           Case{"autocommit write answered", false, Side::Server, "INSERT 0 1", false, false, true},
           Case{"autocommit write cut before it went", false, Side::Client, "lost_answer_rows", false, true, false},
       }) {
    vostrel_testing::StallProxy proxy(url);
    auto pool = impatient_pool(proxy.route(url), 2);
    const std::string value = std::string(c.name) + " " + std::to_string(::getpid());
    auto arm = [&] {
      if (c.cut)
        proxy.cut_at(c.marker, *c.cut);
      else
        proxy.stall(true);
    };
    auto r = run([](PoolPtr pool, std::string value, bool in_transaction,
                    std::function<void()> arm) -> awaitable<std::expected<void, PgError>> {
      auto conn = co_await pool->acquire();
      if (!conn) co_return std::unexpected(PgError{PgError::Kind::Connect, conn.error().text(), {}});
      const std::string insert = "INSERT INTO lost_answer_rows (v) VALUES ($1)";
      if (!in_transaction) {
        arm();
        auto w = co_await conn->query(insert, params(Param::text(value)));
        if (!w) co_return std::unexpected(w.error());
        co_return std::expected<void, PgError>{};
      }
      auto tx = co_await Transaction::begin(std::move(*conn));
      if (!tx) co_return std::unexpected(tx.error());
      if (auto w = co_await tx->query(insert, params(Param::text(value))); !w) co_return std::unexpected(w.error());
      arm();
      co_return co_await tx->commit();
    }(pool, value, c.in_transaction, arm));
    proxy.stall(false);
    EXPECT_EQ(r.has_value(), c.succeeds) << c.name << (r ? "" : ": " + r.error().text());
    if (!r) {
      EXPECT_EQ(r.error().unavailable(), c.retry) << c.name << ": " << r.error().text();
      EXPECT_EQ(r.error().outcome_unknown, !c.retry) << c.name << ": " << r.error().text();
    }
    // A frozen COMMIT may still land once the server is released: only the others are settled.
    if (c.cut) {
      EXPECT_EQ(testing::sql_count("SELECT count(*) AS n FROM lost_answer_rows WHERE v = '" + value + "'"), c.stored)
          << c.name;
    }
  }
  // A read whose answer is lost is simply unavailable.
  vostrel_testing::StallProxy proxy(url);
  auto pool = impatient_pool(proxy.route(url), 1);
  proxy.cut_at("SELECT 1", Side::Server);
  auto read = run([](PoolPtr pool) -> awaitable<std::expected<QueryResult, PgError>> {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(PgError{PgError::Kind::Connect, conn.error().text(), {}});
    co_return co_await conn->query("SELECT v FROM lost_answer_rows ORDER BY v LIMIT 1");
  }(pool));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().unavailable()) << read.error().text();
  EXPECT_FALSE(read.error().outcome_unknown);
}

// A call's deadline is disarmed when the call ends: a context whose only user is an idle pooled
// connection runs out of work, so run() returns (it would wait out the hour otherwise), also
// after a statement that failed or timed out.
TEST(Deadlines, AnIdleConnectionLeavesNoWorkBehind) {
  auto pool = *create_pool(testing::migrated_database_url(),
                           PoolOptions{.max_size = 1, .statement_timeout = 1h, .server_statement_timeout = 200ms});
  for (const char* sql : {"SELECT 1 AS v", "SELECT no_such_column", "SELECT pg_sleep(5)"}) {
    auto r = run([](PoolPtr pool, std::string sql) -> awaitable<std::expected<QueryResult, PgError>> {
      auto conn = co_await pool->acquire();
      if (!conn) co_return std::unexpected(PgError{PgError::Kind::Connect, conn.error().text(), {}});
      co_return co_await conn->query(sql);
    }(pool, sql));
    EXPECT_EQ(r.has_value(), std::string_view(sql) == "SELECT 1 AS v") << sql;
  }
  EXPECT_EQ(pool->stats().idle, 1u);
}

// Wrong-password logins wait for the hashing workers without holding a connection, and no
// more hashes run at once than there are workers.
TEST(LoginFlood, HashingHoldsNoConnection) {
  auto pool = *create_pool(testing::migrated_database_url(), PoolOptions{.max_size = 2});
  vostrel_models::auth::UserCreateRequest account;
  account.username = "flooded";
  account.password = "the right password";
  account.email = "flooded@example.test";
  ASSERT_TRUE(run(user::insert_user(pool, "flood.test", account)));

  // Occupy every worker, so that the logins' hashes stay queued while the pool is looked at.
  const auto workers = hashing_stats().threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> occupied{0};
  for (std::size_t i = 0; i < workers; ++i)
    asio::post(hashing_executor(), [&occupied, released] {
      ++occupied;
      released.wait();
    });
  while (occupied.load() < workers) std::this_thread::sleep_for(1ms);

  constexpr int kLogins = 12;
  struct Seen {
    std::size_t in_use = 99;
    bool both_taken = false;
    int refused = 0;
    int failed = 0;
  };
  const auto base = hashing_stats().pending;
  Seen seen = run([](PoolPtr pool, std::size_t base, std::promise<void>& release) -> awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<int>(0);
    Seen s;
    auto refused = std::make_shared<int>(0);
    auto failed = std::make_shared<int>(0);
    for (int i = 0; i < kLogins; ++i)
      asio::co_spawn(ex, user::verify_login(pool, "flooded", "a wrong password", "flood.test"),
                     [done, refused, failed](std::exception_ptr, auto r) {
                       ++*done;
                       if (!r) ++*failed;
                       else if (!*r) ++*refused;
                     });
    while (hashing_stats().pending < base + kLogins) co_await sleep_for(2ms);
    const auto stats = pool->stats();
    s.in_use = stats.open - stats.idle;
    {
      auto first = co_await pool->acquire();
      auto second = co_await pool->acquire();
      s.both_taken = first.has_value() && second.has_value();
    }
    release.set_value();
    while (*done < kLogins) co_await sleep_for(5ms);
    s.refused = *refused;
    s.failed = *failed;
    co_return s;
  }(pool, base, release));
  EXPECT_EQ(seen.in_use, 0u);
  EXPECT_TRUE(seen.both_taken);
  EXPECT_EQ(seen.refused, kLogins);
  EXPECT_EQ(seen.failed, 0);
  EXPECT_LE(hashing_stats().max_running, workers);
}

}  // namespace
}  // namespace vostrel_db
