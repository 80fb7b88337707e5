// The live connection registry at 1, 16 and 64 concurrent callers (a register and its
// unregister per operation; a heartbeat refresh), and one voice purge step that deletes 10,000
// expired live users with their voice participations. Uses a database of its own, created from
// VOSTREL_TEST_DATABASE_URL and dropped at the end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <latch>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/support/bench_database.hpp"
#include "db/live_user.hpp"
#include "db/voice_session.hpp"

namespace {

using namespace vostrel_db;
using boost::asio::awaitable;
namespace lu = live_user;

// Each iteration of the concurrent benchmarks starts one coroutine per caller on the io threads
// and blocks on a latch until all have counted down, so an iteration times a whole batch. Callers
// report trouble through a shared atomic counter, while the purge benchmark stops with an error
// instead. Refresh needs connections registered beforehand, which happens once per process; the
// purge seeds its expired rows again before each pass, with the timer paused.
constexpr int kMaxCallers = 64;

// At 64 callers no more than 16 can hold a connection at a time, so the times measured there
// include waiting for one.
vostrel_bench::BenchPool& env() {
  return vostrel_bench::bench_pool("vostrel_bench_live", "", PoolOptions{.max_size = 16, .max_waiting = 256});
}

std::string caller_ref(int i) { return fmt::format("caller{}@bench.test", i); }

// Each caller has a user of its own, so its single connection is both the first and the last:
// registering must bring the user online and unregistering must take it offline.
awaitable<void> register_unregister(PoolPtr pool, int caller, std::latch* done, std::atomic<int>* failures) {
  const auto ref = caller_ref(caller);
  auto on = co_await lu::register_live_connection(pool, ref, "caller", "bench.test", "conn",
                                                  lu::LiveConnectionKind::Subscribe, std::nullopt);
  if (!on || on->transition != lu::PresenceTransition::Online) failures->fetch_add(1);
  auto off = co_await lu::unregister_live_connection(pool, ref, "conn");
  if (!off || off->transition != lu::PresenceTransition::Offline) failures->fetch_add(1);
  // This has to come last: once every caller has counted down, concurrent() goes on and destroys
  // the latch.
  done->count_down();
}

awaitable<void> refresh(PoolPtr pool, int caller, std::latch* done, std::atomic<int>* failures) {
  // The suffix keeps these users apart from those that register_unregister takes offline.
  auto r = co_await lu::refresh_live_connection(pool, caller_ref(caller) + ".kept", "conn");
  if (!r || !*r) failures->fetch_add(1);
  done->count_down();
}

template <awaitable<void> (*Op)(PoolPtr, int, std::latch*, std::atomic<int>*)>
void concurrent(benchmark::State& state) {
  auto& e = env();
  const auto callers = static_cast<int>(state.range(0));
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::latch done(callers);
    for (int i = 0; i < callers; ++i) {
      boost::asio::co_spawn(e.io, Op(e.pool, i, &done, &failures), boost::asio::detached);
    }
    done.wait();
  }
  // An iteration is one operation per caller: 100 iterations at 16 callers count as 1,600 items.
  state.SetItemsProcessed(state.iterations() * callers);
  state.counters["failures"] = failures.load();
}

// The connections that the refresh benchmark extends.
awaitable<void> register_kept(PoolPtr pool) {
  for (int i = 0; i < kMaxCallers; ++i) {
    co_await lu::register_live_connection(pool, caller_ref(i) + ".kept", "caller", "bench.test", "conn",
                                          lu::LiveConnectionKind::Subscribe, std::nullopt);
  }
}

void refresh_connections(benchmark::State& state) {
  // The library may call this function several times; the static runs the registration on the
  // first call only, and get() holds the timed loop back until it is done.
  static const bool ready = [] {
    boost::asio::co_spawn(env().io, register_kept(env().pool), boost::asio::use_future).get();
    return true;
  }();
  (void)ready;
  concurrent<refresh>(state);
}

// Checks the announcement against the result: the callback notes how many users went offline, and
// a count other than the number of purged live users turns a successful pass into an error.
awaitable<std::expected<lu::PurgeStats, LivePurgeError>> purge_pass(PoolPtr pool) {
  std::size_t announced = 0;
  auto stats = co_await voice_session::purge_expired_live_voice_records(pool, [&](const lu::PurgeStats& s) {
    if (auto changes = s.purged_offline_changes()) announced = changes->size();
  });
  if (stats && announced != stats->live_users) co_return std::unexpected(LivePurgeError(LivePurgeError::Kind::Postgres, "announcements lost"));
  co_return stats;
}

awaitable<bool> seed_expired(PoolPtr pool, int rows) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  // fmt turns doubled braces into single ones, so the stored connections are
  // {"c":{"kind":"subscribe"}}.
  auto users = co_await conn->query(fmt::format(
      "INSERT INTO live_users (user_ref, username, home_server, connections, expires_on) "
      "SELECT 'gone' || i || '@bench.test', 'gone' || i, 'bench.test', '{{\"c\":{{\"kind\":\"subscribe\"}}}}', "
      "now() - interval '1 second' FROM generate_series(1, {}) AS i",
      rows));
  auto participants = co_await conn->query(fmt::format(
      "INSERT INTO live_voice_session_participants (user_ref, session_id, date_joined, muted, deafened, "
      "connection_id, expires_on) SELECT 'gone' || i || '@bench.test', gen_random_uuid(), now(), false, false, "
      "'c', now() - interval '1 second' FROM generate_series(1, {}) AS i",
      rows));
  co_return users && participants;
}

void purge_expired_rows(benchmark::State& state) {
  auto& e = env();
  const auto rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    if (!boost::asio::co_spawn(e.io, seed_expired(e.pool, rows), boost::asio::use_future).get()) {
      state.SkipWithError("seeding failed");
      break;
    }
    state.ResumeTiming();
    auto stats = boost::asio::co_spawn(e.io, purge_pass(e.pool), boost::asio::use_future).get();
    if (!stats || stats->live_users != static_cast<std::uint64_t>(rows)) {
      state.SkipWithError(stats ? "not every row was purged" : stats.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// Real time, because the work runs on the io threads while the benchmark's own thread sleeps on
// the latch.
BENCHMARK(concurrent<register_unregister>)
    ->Name("live_user/register_unregister")
    ->Arg(1)->Arg(16)->Arg(kMaxCallers)->UseRealTime();
BENCHMARK(refresh_connections)->Name("live_user/refresh")->Arg(1)->Arg(16)->Arg(kMaxCallers)->UseRealTime();
// The fixed count bounds the seeding, which costs 10,000 users and participations per iteration
// outside the measured time.
BENCHMARK(purge_expired_rows)->Name("voice_session/purge_pass")->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
