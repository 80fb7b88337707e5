// Round trip of a simple query through the pool, and of list_effective_server_permissions,
// at 1, 16 and 64 concurrent callers. Uses a database of its own, created from
// VOSTREL_TEST_DATABASE_URL and dropped at the end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "db/server_role.hpp"

namespace {

using namespace vostrel_db;
using boost::asio::awaitable;

struct Env {
  boost::asio::thread_pool io{4};
  std::string admin_url;
  std::string db_name;
  std::string url;
  PoolPtr pool;
};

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

awaitable<bool> admin(std::string url, std::string sql) {
  auto c = co_await PgConnection::connect(url, std::chrono::seconds(10));
  if (!c) co_return false;
  auto r = co_await (*c)->execute_script(sql, std::chrono::seconds(60));
  co_return r.has_value();
}

Env& env() {
  static Env* e = [] {
    auto* e = new Env;
    const char* url = std::getenv("VOSTREL_TEST_DATABASE_URL");
    if (!url) {
      fmt::print(stderr, "VOSTREL_TEST_DATABASE_URL is not set\n");
      std::exit(2);
    }
    e->admin_url = url;
    e->db_name = fmt::format("vostrel_bench_{}", std::random_device{}());
    block_on(e->io, admin(e->admin_url, fmt::format("CREATE DATABASE \"{}\"", e->db_name)));
    auto slash = e->admin_url.find('/', e->admin_url.find("://") + 3);
    auto query = e->admin_url.find('?');
    e->url = e->admin_url.substr(0, slash) + "/" + e->db_name +
             (query == std::string::npos ? "" : e->admin_url.substr(query));
    auto m = block_on(e->io, run_migrations_from_url(e->url));
    if (!m) std::exit(2);
    block_on(e->io, admin(e->url,
                          "INSERT INTO users (username, home_server, date_created) VALUES ('bench', 'b.test', now());"
                          "INSERT INTO server_roles (id, name, date_created, permissions) VALUES "
                          "(gen_random_uuid(), 'r1', now(), '[{\"entity\":\"user\",\"action\":\"view\",\"instance\":\"*\"},"
                          "{\"entity\":\"events\",\"action\":\"connect\",\"instance\":\"*\"}]'),"
                          "(gen_random_uuid(), 'r2', now(), '[{\"entity\":\"community\",\"action\":\"view\",\"instance\":\"*\"}]');"
                          "INSERT INTO user_server_roles SELECT 'bench@b.test', id FROM server_roles;"));
    e->pool = *create_pool(e->url, PoolOptions{.max_size = 16, .max_waiting = 64});
    std::atexit([] {
      auto& en = env();
      en.pool.reset();
      block_on(en.io, admin(en.admin_url, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", en.db_name)));
    });
    return e;
  }();
  return *e;
}

awaitable<void> simple_query(PoolPtr pool, std::latch* done, std::atomic<int>* failures) {
  auto conn = co_await pool->acquire();
  if (!conn || !(co_await conn->query("SELECT 1 AS v"))) failures->fetch_add(1);
  done->count_down();
}

awaitable<void> effective_permissions(PoolPtr pool, std::latch* done, std::atomic<int>* failures) {
  auto r = co_await server_role::list_effective_server_permissions(pool, "bench@b.test");
  if (!r || r->size() != 3) failures->fetch_add(1);
  done->count_down();
}

template <awaitable<void> (*Op)(PoolPtr, std::latch*, std::atomic<int>*)>
void round_trips(benchmark::State& state) {
  auto& e = env();
  const auto callers = static_cast<int>(state.range(0));
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::latch done(callers);
    for (int i = 0; i < callers; ++i) boost::asio::co_spawn(e.io, Op(e.pool, &done, &failures), boost::asio::detached);
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * callers);
  state.counters["failures"] = failures.load();
}

BENCHMARK(round_trips<simple_query>)->Name("pool/select_1")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(round_trips<effective_permissions>)
    ->Name("server_role/list_effective_server_permissions")
    ->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
