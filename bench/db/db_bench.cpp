// Round trip of a simple query through the pool, and of list_effective_server_permissions,
// at 1, 16 and 64 concurrent callers. Uses a database of its own, created from
// VOSTREL_TEST_DATABASE_URL and dropped at the end.

#include <benchmark/benchmark.h>

#include "bench/support/bench_database.hpp"

#include <atomic>
#include <cstdlib>
#include <latch>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/server_role.hpp"

namespace {

using namespace vostrel_db;
using boost::asio::awaitable;

// Role r1 carries two permissions and r2 one, and the user gets both roles, which makes the three
// that effective_permissions() expects. With 64 callers, 16 can hold a connection and the other 48
// fit within max_waiting.
vostrel_bench::BenchPool& env() {
  return vostrel_bench::bench_pool(
      "vostrel_bench",
      "INSERT INTO users (username, home_server, date_created) VALUES ('bench', 'b.test', now());"
      "INSERT INTO server_roles (id, name, date_created, permissions) VALUES "
      "(gen_random_uuid(), 'r1', now(), '[{\"entity\":\"user\",\"action\":\"view\",\"instance\":\"*\"},"
      "{\"entity\":\"events\",\"action\":\"connect\",\"instance\":\"*\"}]'),"
      "(gen_random_uuid(), 'r2', now(), '[{\"entity\":\"community\",\"action\":\"view\",\"instance\":\"*\"}]');"
      "INSERT INTO user_server_roles SELECT 'bench@b.test', id FROM server_roles;",
      PoolOptions{.max_size = 16, .max_waiting = 64});
}

// The latch and the counter belong to round_trips(), which may leave their scope once the latch
// opens, so a failure is recorded first and count_down() is the last use of either.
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

// The operation is a template argument, so both benchmarks share one loop.
template <awaitable<void> (*Op)(PoolPtr, std::latch*, std::atomic<int>*)>
void round_trips(benchmark::State& state) {
  auto& e = env();
  const auto callers = static_cast<int>(state.range(0));
  std::atomic<int> failures{0};
  for (auto _ : state) {
    // A std::latch cannot be reset, so each iteration needs a new one.
    std::latch done(callers);
    for (int i = 0; i < callers; ++i) boost::asio::co_spawn(e.io, Op(e.pool, &done, &failures), boost::asio::detached);
    done.wait();
  }
  // Counts single operations: 1,000 iterations with 16 callers are 16,000 items.
  state.SetItemsProcessed(state.iterations() * callers);
  state.counters["failures"] = failures.load();
}

// Real time, because the benchmark thread mostly sleeps on the latch while other threads do the
// work.
BENCHMARK(round_trips<simple_query>)->Name("pool/select_1")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(round_trips<effective_permissions>)
    ->Name("server_role/list_effective_server_permissions")
    ->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
