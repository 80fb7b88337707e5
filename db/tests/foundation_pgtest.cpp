/*
 * Exercises the database layer from the bottom up against a real PostgreSQL server: migrations,
 * connecting, typed parameters and results, the pool, and transactions. Small coroutines acquire a
 * connection, do one thing and return an expected, and the tests drive them with run() and check
 * the value or error kind. Many tests share one migrated database, so those that commit rows
 * delete them at the end. Tests that need particular limits or connection counts create a pool of
 * their own.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "db/tests/pg_fixture.hpp"
#include "db/txn.hpp"

namespace vostrel_db {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run;
using testing::sql_count;
using boost::asio::experimental::awaitable_operators::operator||;

TEST(Migration, EmptyDatabaseGetsWholeSchemaOnce) {
  auto url = testing::fresh_database_url();
  auto first = run(run_migrations_from_url(url));
  ASSERT_TRUE(first) << first.error().text();
  // The names are compared in order, since a later migration may build on an earlier one. Adding a
  // migration means extending this list.
  EXPECT_EQ(first->applied,
            (std::vector<std::string>{"V1__initial", "V2__participant_instances",
                                      "V3__communities_owner_index", "V4__role_permissions_digest"}));
  // The second run finds the recorded history and has nothing left to apply, which is success with
  // an empty list, not an error.
  auto second = run(run_migrations_from_url(url));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->applied.empty());
}

TEST(Migration, SchemaShape) {
  testing::pool();
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM pg_tables WHERE schemaname = 'public'"), 27);
  // relkind 'r' limits the count to ordinary tables, leaving out indexes with the same prefix.
  // relpersistence 'u' means unlogged: such tables skip the write-ahead log and are emptied after
  // a crash.
  EXPECT_EQ(
      sql_count("SELECT COUNT(*)::bigint AS n FROM pg_class WHERE relname LIKE 'live_%' AND relkind = 'r' "
                "AND relpersistence = 'u'"),
      7);
  // The containment operator requires these two storage options but tolerates further ones on the
  // table.
  EXPECT_EQ(
      sql_count(
          "SELECT COUNT(*)::bigint AS n FROM pg_class WHERE relname = 'live_users' AND "
          "reloptions @> ARRAY['autovacuum_vacuum_threshold=1000', 'autovacuum_vacuum_cost_limit=10000']"),
      1);
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM vostrel_migration.history WHERE version = 1"), 1);
}

TEST(Migration, ConstraintsRefuseWhatTheSchemaForbids) {
  // These two rows are the accepted counterparts of the refusals below: c1 has hash, salt and
  // email, c2 has none of them.
  testing::sql(
      "INSERT INTO users (username, password_hash, password_salt, home_server, email, date_created) "
      "VALUES ('c1', 'h', 's', 'x.test', 'c1@x.test', now()), ('c2', NULL, NULL, 'x.test', NULL, now())");
  struct Case {
    const char* statement;
    const char* sqlstate;
  };
  // 23514 is a check violation, 23505 a unique violation and 428C9 a write to a generated column.
  // The refused users include a password without an email, a salt without a hash, and a second c1
  // on the same home server.
  const Case cases[] = {
      {"INSERT INTO server_settings (id) VALUES (2)", "23514"},
      {"INSERT INTO users (username, password_hash, password_salt, home_server, email, date_created) "
       "VALUES ('c3', 'h', 's', 'x.test', NULL, now())",
       "23514"},
      {"INSERT INTO users (username, password_hash, password_salt, home_server, email, date_created) "
       "VALUES ('c3', NULL, 's', 'x.test', NULL, now())",
       "23514"},
      {"INSERT INTO users (username, home_server, date_created) VALUES ('c1', 'x.test', now())", "23505"},
      {"INSERT INTO users (username, home_server, date_created, user_ref) VALUES ('c4', 'x.test', now(), 'a@b')",
       "428C9"},
      {"INSERT INTO federated_servers (domain, inbound_state, outbound_state, date_created, date_updated) "
       "VALUES ('Peer.test', 'a', 'b', now(), now())",
       "23514"},
  };
  for (const auto& c : cases) {
    try {
      // testing::sql reports a refused statement by throwing, so reaching the next line means that
      // the schema let the row in.
      testing::sql(c.statement);
      ADD_FAILURE() << "accepted: " << c.statement;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("SQLSTATE ") + c.sqlstate), std::string::npos)
          << c.statement << " -> " << e.what();
    }
  }
  // user_ref was not given on insert; the database derived it from username and home server, c2
  // and x.test.
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM users WHERE user_ref = 'c2@x.test'"), 1);
  // The database is shared with other tests, and leftover users would also collide with the
  // inserts above on another run.
  testing::sql("DELETE FROM users WHERE home_server = 'x.test'");
}

// Tests only whether a connection can be had. The connection itself goes back to the pool when the
// coroutine ends, so the caller gets a bare success or the pool's error.
awaitable<std::expected<void, PoolError>> acquire_only(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  co_return std::expected<void, PoolError>{};
}

TEST(Connect, BadUrlsAndUnreachableServers) {
  // The bracket of the IPv6 host is never closed, so the URL fails to parse. The migration reports
  // that as a Postgres error, the pool as a creation error.
  auto bad = run(run_migrations_from_url("postgres://[::1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, MigrateError::Kind::Postgres);
  EXPECT_EQ(create_pool("postgres://[::1").error().kind, PoolError::Kind::Create);

  // Nothing is expected to listen on port 1. The URL is well formed, so create_pool succeeds and
  // the failure appears at the first acquire.
  const std::string down = "postgres://vostrel@127.0.0.1:1/postgres?connect_timeout=2";
  auto refused = run(run_migrations_from_url(down));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MigrateError::Kind::Postgres);
  auto pool = create_pool(down);
  ASSERT_TRUE(pool);
  auto conn = run(acquire_only(*pool));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, PoolError::Kind::Postgres);

  auto tls = run(run_migrations_from_url(testing::migrated_database_url() + "?sslmode=require"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind, MigrateError::Kind::Postgres);
}

// Runs one statement on a pooled connection. A failed acquire is turned into a PgError of kind
// Connect with the pool's text, so callers have a single error type to check.
awaitable<std::expected<QueryResult, PgError>> select_one(PoolPtr pool, std::string statement,
                                                          std::vector<Param> ps) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(PgError{PgError::Kind::Connect, conn.error().text(), {}});
  co_return co_await conn->query(std::move(statement), std::move(ps));
}

// A local server reached through its Unix-domain socket, in each form libpq reads a socket
// directory from: the URL's host parameter, a percent-encoded host, key/value conninfo.
TEST(Connect, ThroughTheLocalSocket) {
  // The setting may list several directories separated by commas, and the first is used. The port
  // matters for a socket too, as it is part of the socket file's name.
  auto where = testing::sql(
      "SELECT split_part(current_setting('unix_socket_directories'), ',', 1) AS dir, "
      "current_setting('port') AS port, current_user AS who, current_database() AS db");
  const auto dir = *where.row(0).text("dir"), port = *where.row(0).text("port");
  const auto who = *where.row(0).text("who"), db = *where.row(0).text("db");
  ASSERT_FALSE(dir.empty()) << "the server listens on no Unix-domain socket";
  std::string encoded_dir;
  // A plain slash would end the host part of the URL, so "/tmp" has to be written as "%2Ftmp".
  for (char c : dir) encoded_dir += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::vector<std::string> urls{
      fmt::format("postgresql://{}@/{}?host={}&port={}", who, db, dir, port),
      fmt::format("postgresql://{}@{}:{}/{}", who, encoded_dir, port, db),
      fmt::format("host={} port={} user={} dbname={}", dir, port, who, db),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto pool = create_pool(url);
    ASSERT_TRUE(pool);
    // No server address: the session came over the socket, not TCP.
    auto r = run(select_one(*pool, "SELECT inet_server_addr() IS NULL AS local, count(*) AS n FROM users", {}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->row(0).boolean("local"), true);
    EXPECT_TRUE(r->row(0).integer("n"));
  }
}

TEST(TypedValues, RoundTripInBinaryForm) {
  Uuid16 id{};
  // Sixteen bytes from 0 to 15 * 17 = 255, no two alike, so swapped or dropped bytes cannot go
  // unnoticed.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  const Timestamp t{std::chrono::microseconds(1781234567123456LL)};
  // A comma, braces with a quote, the word NULL and an empty string all have a special meaning or
  // need quoting in PostgreSQL's array text form. In binary form they must come through as plain
  // elements.
  const std::vector<std::string> texts{"a,b", "}{\"", "NULL", ""};
  const std::vector<Uuid16> ids{id, Uuid16{}};
  const std::uint8_t raw[] = {0, 255, 10};
  // Several parameters are used twice, once to come back as they are and once to be interpreted by
  // the server. Matching mistakes in encoding and decoding would cancel out in a plain round trip,
  // but not in the server's own reading.
  auto r = run(select_one(
      testing::pool(),
      "SELECT $1::text AS t, $2::int2 AS s, $3::int4 AS i, $4::int8 AS l, $5::bool AS b, $6::bytea AS y, "
      "$7::uuid AS u, $8::timestamptz AS ts, $9::jsonb AS j, $10::text[] AS ta, "
      "array_length($10, 1)::int4 AS tn, array_length($11, 1)::int4 AS un, ($11)[1] AS u1, $12::text AS nul, "
      "$8::text AS tstext, NULL::uuid AS nu, NULL::int8 AS ni, NULL::bool AS nb",
      params(Param::text("zoë"), Param::int2(-7), Param::int4(1 << 30), Param::int8(-(1LL << 40)),
             Param::boolean(true), Param::bytea(raw), Param::uuid(id), Param::timestamptz(t),
             Param::jsonb(R"({"k": [1, "x"]})"), Param::text_array(texts), Param::uuid_array(ids),
             Param::opt_text(std::nullopt))));
  ASSERT_TRUE(r) << r.error().text();
  auto row = r->row(0);
  EXPECT_EQ(*row.text("t"), "zoë");
  // The same accessor reads int2, int4 and int8 columns. The values are negative or large enough
  // to expose a lost sign or a cut width: -(1 << 40) does not fit in 32 bits.
  EXPECT_EQ(*row.integer("s"), -7);
  EXPECT_EQ(*row.integer("i"), 1 << 30);
  EXPECT_EQ(*row.integer("l"), -(1LL << 40));
  EXPECT_TRUE(*row.boolean("b"));
  // The length is given because the literal starts with a zero byte, where a C string would end.
  EXPECT_EQ(*row.bytea("y"), std::string("\0\xff\n", 3));
  EXPECT_EQ(*row.uuid("u"), id);
  EXPECT_EQ(*row.timestamptz("ts"), t);
  // The server's rendering pins the absolute time: PostgreSQL counts binary timestamps from 2000,
  // not 1970, and an error in that shift would show here. The text assumes a session in UTC.
  EXPECT_EQ(*row.text("tstext"), "2026-06-12 03:22:47.123456+00");
  EXPECT_EQ(*row.json("j"), R"({"k": [1, "x"]})");
  EXPECT_EQ(*row.text_array("ta"), texts);
  // The server counts 4 elements, so the array arrived as an array and its comma split nothing.
  EXPECT_EQ(*row.integer("tn"), 4);
  EXPECT_EQ(*row.integer("un"), 2);
  EXPECT_EQ(*row.uuid("u1"), id);
  // opt_text treats NULL as a successful empty optional, while text on the same column is an
  // error.
  EXPECT_FALSE(*row.opt_text("nul"));
  EXPECT_FALSE(row.text("nul"));
  // A NULL where a value of a fixed size is required is said to be one.
  auto said_null = [](const auto& got) {
    return !got && got.error().kind == PgError::Kind::Decode &&
           got.error().message.find("is NULL") != std::string::npos;
  };
  EXPECT_TRUE(said_null(row.uuid("nu")));
  EXPECT_TRUE(said_null(row.integer("ni")));
  EXPECT_TRUE(said_null(row.boolean("nb")));
  EXPECT_FALSE(row.boolean("t"));        // wrong type
  EXPECT_FALSE(row.text("no_such"));     // missing column
  // Names are whole: neither a column's prefix nor one longer than it names that column.
  EXPECT_FALSE(row.text("tstex"));
  EXPECT_FALSE(row.text("tstexts"));
  // The name holds a zero byte after the t. Handed on as a C string it would end there and wrongly
  // match column t.
  EXPECT_FALSE(row.text(std::string_view("t\0", 2)));
}

// One statement fails while executing and one while being parsed; both must report the server's
// code. 22012 is division by zero, 42601 a syntax error.
TEST(Errors, StatementErrorsCarrySqlstate) {
  auto r = run(select_one(testing::pool(), "SELECT 1/0 AS x", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate, "22012");
  EXPECT_NE(r.error().text().find("SQLSTATE 22012"), std::string::npos);
  auto syntax = run(select_one(testing::pool(), "SELEC 1", {}));
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().sqlstate, "42601");
}

// first stays in scope while the second acquire waits, so in a pool of one the second can never be
// served and has to fail.
awaitable<std::expected<void, PoolError>> hold_and_acquire(PoolPtr pool) {
  auto first = co_await pool->acquire();
  if (!first) co_return std::unexpected(first.error());
  auto second = co_await pool->acquire();
  if (!second) co_return std::unexpected(second.error());
  co_return std::expected<void, PoolError>{};
}

TEST(Pool, BoundsWaitersAndTimesOut) {
  struct Case {
    std::size_t max_waiting;
    PoolError::Kind kind;
    const char* text;
  };
  // With no waiting places the second acquire is refused at once; with four it queues until the
  // deadline. The time-out text still says waiting 0, because the caller that gave up is no longer
  // counted.
  const Case cases[] = {
      {0, PoolError::Kind::Exhausted, "no connection available: active 1 of 1, waiting 0"},
      {4, PoolError::Kind::Timeout, "timed out waiting for a connection: active 1 of 1, waiting 0"},
  };
  for (const auto& c : cases) {
    // The first acquire connects within the same deadline, which takes over 200 ms on a loaded machine.
    auto pool = create_pool(testing::migrated_database_url(),
                            PoolOptions{.max_size = 1, .max_waiting = c.max_waiting, .acquire_timeout = 2s});
    ASSERT_TRUE(pool);
    auto r = run(hold_and_acquire(*pool));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// A caller whose deadline passes mid-statement leaves the connection busy; the pool drains it
// in the background and hands it out again only once idle.
awaitable<std::string> timed_out_then_reused(PoolPtr pool, bool cancel) {
  {
    // The enclosing block ends this connection's lease while pg_sleep is still running, which is
    // the state the pool has to cope with.
    auto conn = co_await pool->acquire();
    if (!conn) co_return "acquire: " + conn.error().text();
    if (cancel) {
      // The caller gives up: its race cancels the statement's wait.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
      // The || operator finishes with the first to complete and cancels the other. The timer at 50
      // ms beats the 300 ms sleep, and index 1 names it as the winner; the query's own 10 second
      // limit plays no part.
      auto r = co_await ((*conn)->query("SELECT pg_sleep(0.3)", {}, 10s) ||
                         timer.async_wait(boost::asio::use_awaitable));
      if (r.index() != 1) co_return "expected the timer to win";
    } else {
      auto r = co_await (*conn)->query("SELECT pg_sleep(0.3)", {}, 50ms);
      if (r || r.error().kind != PgError::Kind::Timeout) co_return "expected a time-out";
    }
    // Guards the test itself: if the statement had already finished, there would be nothing to
    // drain and the rest would prove nothing.
    if ((*conn)->state() != ConnState::Active) co_return "expected a busy connection";
  }
  // The pool may hold one connection, so this acquire depends on the busy one being drained or
  // replaced.
  auto again = co_await pool->acquire();
  if (!again) co_return "reacquire: " + again.error().text();
  auto r = co_await again->query("SELECT 41 + 1 AS v");
  if (!r) co_return "query: " + r.error().text();
  co_return std::to_string(*r->row(0).integer("v"));
}

TEST(Pool, BusyConnectionIsDrainedBeforeReuse) {
  for (bool cancel : {false, true}) {
    auto pool = create_pool(testing::migrated_database_url(), PoolOptions{.max_size = 1});
    ASSERT_TRUE(pool);
    // 42 can come only from the new statement, so no leftover result of pg_sleep was taken for its
    // answer.
    EXPECT_EQ(run(timed_out_then_reused(*pool, cancel)), "42") << cancel;
    EXPECT_EQ((*pool)->stats().open, 1u);
  }
}

// The server ends the session in the middle of a transaction.
awaitable<std::expected<int, PgError>> lose_connection_then_finish(PoolPtr pool, bool commit) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(PgError{PgError::Kind::Connect, conn.error().text(), {}});
  // The connection moves into the transaction, which from here on is its owner.
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(tx.error());
  auto pid = co_await tx->query("SELECT pg_backend_pid() AS pid");
  if (!pid) co_return std::unexpected(pid.error());
  // Needs a second connection, so the pool must allow two. It stays checked out until the
  // coroutine ends and is counted among the open ones.
  auto killer = co_await pool->acquire();
  if (!killer) co_return std::unexpected(PgError{PgError::Kind::Connect, killer.error().text(), {}});
  auto killed = co_await killer->query("SELECT pg_terminate_backend($1)::int4 AS k",
                                       params(Param::int4(static_cast<std::int32_t>(*pid->row(0).integer("pid")))));
  if (!killed) co_return std::unexpected(killed.error());
  using O = TxnOutcome<int, PgError>;
  // The session is already gone here, so finishing has to deal with a dead connection both for
  // COMMIT and for ROLLBACK.
  co_return co_await finish_transaction(std::move(*tx), std::expected<O, PgError>(commit ? O::Commit(1) : O::Rollback(2)));
}

TEST(Transaction, LostConnectionAtTheEnd) {
  struct Case {
    bool commit;
    bool has_value;
    bool warns;
    std::size_t open;  // the killer's connection, and the one the lost COMMIT's outcome is asked on
  };
  // A lost commit must surface as an error, since the caller would otherwise believe its rows were
  // stored. A lost rollback keeps the caller's value 2 and just logs a warning, because the server
  // discards an unfinished transaction when its session ends.
  for (const Case c : {Case{true, false, false, 2}, Case{false, true, true, 1}}) {
    auto pool = *create_pool(testing::migrated_database_url(), PoolOptions{.max_size = 2});
    std::vector<std::string> warnings;
    std::expected<int, PgError> r;
    {
      // The capture covers just this call, and its lines are copied out before it goes out of
      // scope.
      vostrel_common::log::Capture logs;
      r = run(lose_connection_then_finish(pool, c.commit));
      warnings = logs.matching("warning vostrel_db::txn postgres transaction rollback failed error=");
    }
    EXPECT_EQ(r.has_value(), c.has_value) << c.commit;
    if (r) {
      EXPECT_EQ(*r, 2);
    } else {
      EXPECT_TRUE(r.error().unavailable()) << "the session ended before its COMMIT: nothing was written";
    }
    EXPECT_EQ(!warnings.empty(), c.warns) << c.commit;
    // The broken connection is not handed out again.
    EXPECT_EQ(pool->stats().open, c.open) << c.commit;
    // With the broken session dropped, the pool can still serve a statement.
    auto again = run(select_one(pool, "SELECT 1 AS v", {}));
    EXPECT_TRUE(again) << again.error().text();
  }
}

// Stands in for a caller's own error type. Database errors fill pg and keep their SQLSTATE; other
// failures fill message.
struct TestError {
  explicit TestError(PgError e) : pg(std::move(e)) {}
  explicit TestError(std::string m) : message(std::move(m)) {}
  PgError pg;
  std::string message;
};

enum class Body { Commit, Rollback, Err, SecondStatementFails, Abandon };

// Inserts a role named after key, then ends the transaction in the way body asks. Whether that row
// exists afterwards tells if the transaction was committed.
awaitable<std::expected<int, TestError>> txn_case(PoolPtr pool, Body body, std::string key) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(TestError(conn.error().text()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(TestError(tx.error()));
  auto ins = co_await tx->query("INSERT INTO server_roles (id, name, date_created, permissions) "
                                "VALUES (gen_random_uuid(), $1, now(), '[]')",
                                params(Param::text(key)));
  if (!ins) co_return std::unexpected(TestError(ins.error()));
  using O = TxnOutcome<int, TestError>;
  switch (body) {
    case Body::Commit: co_return co_await finish_transaction(std::move(*tx), std::expected<O, TestError>(O::Commit(1)));
    case Body::Rollback: co_return co_await finish_transaction(std::move(*tx), std::expected<O, TestError>(O::Rollback(2)));
    // The body itself succeeds in delivering an outcome that carries an error, unlike the next
    // case, where the whole result is an error from a failed statement.
    case Body::Err:
      co_return co_await finish_transaction(std::move(*tx), std::expected<O, TestError>(O::Err(TestError("no"))));
    case Body::SecondStatementFails: {
      // The division by zero aborts the transaction on the server, so the earlier insert has to be
      // lost as well. Commit(3) would be reached only if the statement succeeded, and the test
      // expects no value.
      auto second = co_await tx->query("SELECT 1/0");
      std::expected<O, TestError> result = second ? std::expected<O, TestError>(O::Commit(3))
                                                  : std::expected<O, TestError>(std::unexpected(TestError(second.error())));
      co_return co_await finish_transaction(std::move(*tx), std::move(result));
    }
    case Body::Abandon:
      // tx goes out of scope without COMMIT or ROLLBACK. The value 5 still reaches the caller, but
      // the insert must not stay.
      co_return 5;  // the transaction is dropped unfinished
  }
  co_return 0;
}

TEST(Transaction, OutcomesDecideWhatStays) {
  auto pool = testing::pool();
  struct Case {
    Body body;
    const char* key;
    std::optional<int> value;
    bool stays;
  };
  // An empty value means that an error is expected. Rollback and Abandon return a value although
  // their row does not stay, so the returned value and the stored data are checked separately.
  const Case cases[] = {
      {Body::Commit, "txn-commit", 1, true},
      {Body::Rollback, "txn-rollback", 2, false},
      {Body::Err, "txn-err", std::nullopt, false},
      {Body::SecondStatementFails, "txn-second", std::nullopt, false},
      {Body::Abandon, "txn-abandon", 5, false},
  };
  for (const auto& c : cases) {
    auto r = run(txn_case(pool, c.body, c.key));
    EXPECT_EQ(r.has_value(), c.value.has_value()) << c.key;
    if (r && c.value) {
      EXPECT_EQ(*r, *c.value) << c.key;
    }
    // The original database error must come through, not one caused by rolling back afterwards.
    if (c.body == Body::SecondStatementFails && !r) {
      EXPECT_EQ(r.error().pg.sqlstate, "22012");
    }
    EXPECT_EQ(
        sql_count(std::string("SELECT COUNT(*)::bigint AS n FROM server_roles WHERE name = '") + c.key + "'"),
        c.stays ? 1 : 0)
        << c.key;
  }
  // The abandoned transaction's connection was rolled back and is usable again.
  auto again = run(select_one(pool, "SELECT 1 AS v", {}));
  ASSERT_TRUE(again) << again.error().text();
  // The committed row is in the shared database and would otherwise remain for other tests.
  testing::sql("DELETE FROM server_roles WHERE name LIKE 'txn-%'");
}

}  // namespace
}  // namespace vostrel_db
