#pragma once
// Test support for tests against the real PostgreSQL: a database of this run's own, created
// from VOSTREL_TEST_DATABASE_URL, migrated, and dropped at the end; one io_context on which
// every test runs its coroutines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pool.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::testing {

boost::asio::io_context& io();

// Runs one coroutine to completion on io().
template <class T>
T run(boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io(), std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io().restart();
  io().run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(boost::asio::awaitable<void> aw) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io(), std::move(aw), [&](std::exception_ptr e) { failure = e; });
  io().restart();
  io().run();
  if (failure) std::rethrow_exception(failure);
}

// Waits `d` on the coroutine's executor.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The URL of a database created for this test run (empty, not migrated).
const std::string& fresh_database_url();
// A new empty database of this run (dropped at the end); its URL.
std::string create_database(const std::string& suffix);
// The run's migrated database and a pool on it.
const std::string& migrated_database_url();
PoolPtr pool();

// Runs SQL on the run's migrated database; fails the test on error.
QueryResult sql(const std::string& statement);
// The integer column "n" of the statement's first row.
std::int64_t sql_count(const std::string& statement);
// A UUID as an SQL literal: '<hyphenated>'::uuid.
std::string sql_uuid(const Uuid16& id);
inline std::string lit(const vostrel_models::uuid7::Uuid7& id) { return sql_uuid(id.bytes()); }

}  // namespace vostrel_db::testing
