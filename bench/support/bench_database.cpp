/*
 * Creates a throwaway PostgreSQL database through the admin URL, then migrates and seeds it
 * through a URL of its own. Each step is a coroutine that the constructor waits for synchronously,
 * so a later step finds the earlier one finished. A failed step ends the process.
 */
#include "bench/support/bench_database.hpp"

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <random>

#include "db/connection.hpp"
#include "db/migrate.hpp"

namespace vostrel_bench {

namespace {

using boost::asio::awaitable;

// Runs the coroutine on the pool's threads while the caller waits on a future; get() rethrows
// whatever the coroutine threw. Calling it from one of the pool's own threads would tie up that
// thread.
template <class T>
T block_on(boost::asio::thread_pool& io, awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(io, std::move(aw), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

awaitable<bool> run_script(std::string url, std::string sql) {
  auto c = co_await vostrel_db::PgConnection::connect(url, std::chrono::seconds(10));
  if (!c) co_return false;
  auto r = co_await (*c)->execute_script(sql, std::chrono::seconds(60));
  co_return r.has_value();
}

[[noreturn]] void give_up(std::string_view what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(2);
}

}  // namespace

BenchDatabase::BenchDatabase(std::string_view name_prefix, std::string_view seed_sql) {
  const char* url = std::getenv("VOSTREL_TEST_DATABASE_URL");
  if (!url) give_up("VOSTREL_TEST_DATABASE_URL is not set");
  admin_url_ = url;
  name_ = fmt::format("{}_{}", name_prefix, std::random_device{}());
  if (!block_on(io_, run_script(admin_url_, fmt::format("CREATE DATABASE \"{}\"", name_)))) {
    give_up("cannot create the benchmark database");
  }
  const auto slash = admin_url_.find('/', admin_url_.find("://") + 3);
  const auto query = admin_url_.find('?');
  url_ = admin_url_.substr(0, slash) + "/" + name_ + (query == std::string::npos ? "" : admin_url_.substr(query));
  if (!block_on(io_, vostrel_db::run_migrations_from_url(url_))) give_up("cannot migrate the benchmark database");
  if (!block_on(io_, run_script(url_, std::string(seed_sql)))) give_up("cannot seed the benchmark database");
}

void BenchDatabase::drop() {
  block_on(io_, run_script(admin_url_, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_)));
}

BenchPool::BenchPool(std::string_view name_prefix, std::string_view seed_sql, vostrel_db::PoolOptions options)
    : db(name_prefix, seed_sql), pool(*vostrel_db::create_pool(db.url(), options)) {}

// Only the first call's arguments take effect.
BenchPool& bench_pool(std::string_view name_prefix, std::string_view seed_sql, vostrel_db::PoolOptions options) {
  static BenchPool* made = [&] {
    // Never deleted, so the thread pool that drop() needs is still running in the exit handler.
    auto* p = new BenchPool(name_prefix, seed_sql, options);
    std::atexit([] {
      made->pool.reset();
      made->db.drop();
    });
    return p;
  }();
  return *made;
}

}  // namespace vostrel_bench
