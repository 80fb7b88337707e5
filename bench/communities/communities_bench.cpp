// GET /api/v1/communities with 100 and 1,000 communities on the server (half of them with an
// icon in the S3 store, a quarter private, all visible to the caller, who owns them), and
// GET /api/v1/communities/{id}/channels for a community of 10, 50 and 200 public voice channels
// (each one's live sessions are read, none is live). Requests go one at a time through the REST
// service the API service builds, authentication included; `db_round_trips` counts the
// statements each request sends, the authentication's included. Each data set lives in
// a database of its own, created from VOSTREL_TEST_DATABASE_URL and dropped at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/community_icon.hpp"
#include "storage/object_storage.hpp"
#include "api/routes.hpp"
#include "net/rest/pipeline.hpp"
#include "auth/jose.hpp"
#include "auth/jwt_service.hpp"
#include "bench/support/bench_database.hpp"
#include "common/uuid.hpp"
#include "db/pool.hpp"
#include "models/uuid7.hpp"

namespace {

using namespace vostrel_db;
namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;
using vostrel_models::uuid7::Uuid7;

constexpr const char* kSeedUser =
    "INSERT INTO users (username, home_server, date_created) VALUES ('bench', 'b.test', now());"
    "INSERT INTO user_profiles (user_ref) VALUES ('bench@b.test');";

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Starts the coroutine on the pool and blocks the calling thread until it ends; an exception
// thrown inside comes out of get(). Call it from outside the pool, since a pool thread waiting
// here could not run coroutines meanwhile.
template <class T>
T run(boost::asio::thread_pool& io, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
}

// One seeded database with the pool and REST service that work on it. The constructor only creates
// the database; build() must fill in pool and service before a request is made.
struct DataSet {
  DataSet(std::string_view prefix, std::string seed) : db(prefix, kSeedUser + seed) {}
  vostrel_bench::BenchDatabase db;
  PoolPtr pool;
  std::shared_ptr<const rest::RestService> service;
  // The request target for each benchmark argument: one entry in a communities set, three in the
  // channels set.
  std::map<int, std::string> paths;  // by size
};

struct Env {
  boost::asio::thread_pool io{4};
  vostrel_config::VostrelConfig config;
  std::string token;
  std::optional<vostrel_storage::ObjectStorage> storage;
  // Data sets already built, by name. A null pointer marks one that is still to be built.
  std::map<std::string, std::unique_ptr<DataSet>> sets;
};

// Declared early because rows() and build() use the environment, which is defined after the data
// sets.
Env& env();

// Returns just the `id` column, so each inner vector has one element. A failed query gives an
// empty list, the same as a query that matches nothing.
std::vector<std::vector<std::string>> rows(DataSet& set, std::string sql) {
  // The pool and the SQL go in as parameters, which the coroutine frame keeps for itself; captures
  // would live only as long as the lambda object.
  auto op = [](PoolPtr pool, std::string sql) -> boost::asio::awaitable<std::vector<std::vector<std::string>>> {
    auto conn = co_await pool->acquire();
    auto r = co_await conn->query(std::move(sql));
    std::vector<std::vector<std::string>> out;
    for (int i = 0; r && i < r->size(); ++i) out.push_back({*r->row(i).text("id")});
    co_return out;
  };
  return run(env().io, op(set.pool, std::move(sql)));
}

// Needs the storage that env() sets up, and must run before rows() or listing() touches the set.
// The service gets a default-constructed events producer, as the benchmarks only read.
void build(DataSet& set) {
  auto& e = env();
  set.pool = *create_pool(set.db.url(), PoolOptions{.max_size = 8, .max_waiting = 64});
  set.service = *vostrel_api::routes::api_routes_with_producer(e.config, set.pool, *e.storage,
                                                               vostrel_events::ChannelEventsProducer{});
}

// Builds the set for this count on first use and returns the same one afterwards, since the
// benchmark library may call a benchmark function several times while it settles on an iteration
// count. With count 100, g % 4 = 0 makes 25 communities private and g % 2 = 0 gives 50 an icon, so
// each private one has an icon too.
DataSet& communities(int count) {
  auto& e = env();
  auto& slot = e.sets["communities" + std::to_string(count)];
  if (slot) return *slot;
  slot = std::make_unique<DataSet>(
      "vostrel_bench_communities",
      fmt::format("INSERT INTO communities (id, name, is_private, owner_ref, home_server, icon_url) "
                  "SELECT gen_random_uuid(), 'c' || lpad(g::text, 5, '0'), g % 4 = 0, 'bench@b.test', 'b.test', "
                  "CASE WHEN g % 2 = 0 THEN 'http://icons.example/x' ELSE '' END FROM generate_series(1, {}) g;",
                  count));
  build(*slot);
  // Every marked icon has its object, so each one is a real read.
  const std::string jpeg(600, '\x11');
  // The ids come from gen_random_uuid(), so they have to be read back before the object keys can
  // be formed.
  for (const auto& row : rows(*slot, "SELECT id::text AS id FROM communities WHERE icon_url <> ''")) {
    auto id = Uuid7(vostrel_common::parse_uuid(row[0])->bytes);
    auto stored = run(e.io, e.storage->put_bytes(vostrel_api::community_icon::icon_object_key(id),
                                                 std::make_shared<const std::string>(jpeg), "image/jpeg"));
    // Stops the run instead of timing a listing whose icons are missing. std::exit still runs the
    // handler registered in env(), so the databases are dropped.
    if (!stored) {
      fmt::print(stderr, "PutObject failed: {}\n", stored.error().chain.message());
      std::exit(2);
    }
  }
  // The target is the same for every count; the size of the answer depends on which database the
  // set's service reads.
  slot->paths[count] = "/api/v1/communities";
  return *slot;
}

// One database holds all three communities, unlike communities(), which makes one per size. Each
// id ends in its channel count padded to twelve digits: 50 gives
// 00000000-0000-7000-8000-000000000050, so the paths can be worked out without a query.
DataSet& channels() {
  auto& e = env();
  auto& slot = e.sets["channels"];
  if (slot) return *slot;
  std::string seed;
  for (int n : {10, 50, 200}) {
    seed += fmt::format(
        "INSERT INTO communities (id, name, is_private, owner_ref, home_server) VALUES "
        "('00000000-0000-7000-8000-{:012}', 'ch{}', false, 'bench@b.test', 'b.test');"
        "INSERT INTO community_members VALUES ('00000000-0000-7000-8000-{:012}', 'bench@b.test', now());"
        "INSERT INTO channels (id, community_id, name, is_public, capabilities) SELECT gen_random_uuid(), "
        "'00000000-0000-7000-8000-{:012}', 'channel ' || g, true, '[\"voice\"]' FROM generate_series(1, {}) g;",
        n, n, n, n, n);
  }
  slot = std::make_unique<DataSet>("vostrel_bench_channels", seed);
  build(*slot);
  for (int n : {10, 50, 200}) {
    // The same id as in the seed, now in the base62 form that the path uses. Both loops must go
    // through the same sizes.
    const auto id = Uuid7(vostrel_common::parse_uuid(fmt::format("00000000-0000-7000-8000-{:012}", n))->bytes);
    slot->paths[n] = "/api/v1/communities/" + id.to_base62() + "/channels";
  }
  return *slot;
}

// Built on the first call and deliberately never deleted, so it is still usable when the exit
// handler runs. Nothing in the initialiser may call env() directly, because the static is not
// ready until it returns.
Env& env() {
  static Env* e = [] {
    spdlog::set_level(spdlog::level::warn);  // one INFO line per request otherwise
    auto* e = new Env;
    e->config.auth.server_domain = "b.test";
    e->config.auth.active_signing_key_id = "k1";
    e->config.auth.jwt_signing_keys["k1"] = vostrel_auth::jose::Key::generate_p256().private_pkcs8_pem();
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    e->token = vostrel_auth::jwt_service::encode_bearer_token(e->config.auth, now, "bench", "b.test")->first;
    vostrel_config::ObjectStorageConfig s3{env_or("VOSTREL_TEST_S3_ENDPOINT", "http://127.0.0.1:55869"), "us-east-1",
                                           env_or("VOSTREL_TEST_S3_BUCKET", "vostrel"), "S3RVER", "S3RVER", true};
    e->storage = *vostrel_storage::ObjectStorage::try_new(s3);
    // The service goes first, then the pool, then the database: PostgreSQL refuses an ordinary
    // DROP DATABASE while connections to it are open.
    std::atexit([] {
      for (auto& [name, set] : env().sets) {
        set->service.reset();
        set->pool.reset();
        set->db.drop();
      }
    });
    return e;
  }();
  return *e;
}

// Sends the same request over and over, each one finished before the next starts, so the growth of
// the statement counter belongs to these requests alone.
void listing(benchmark::State& state, DataSet& set, int size) {
  auto& e = env();
  http::Request request;
  request.method = "GET";
  request.target = set.paths.at(size);
  request.path = request.target;
  request.version = "HTTP/1.1";
  request.headers = {{"host", "b.test"}, {"authorization", "Bearer " + e.token}};
  auto call = [](std::shared_ptr<const rest::RestService> service, http::Request r) -> boost::asio::awaitable<long> {
    auto answer = co_await service->handle(std::move(r));
    co_return static_cast<long>(answer.status);
  };
  int failures = 0;
  // Read after the set is built, so the query that collected the icon ids is not counted.
  const auto before = set.pool->stats().statements;
  for (auto _ : state) {
    if (run(e.io, call(set.service, request)) != 200) ++failures;
  }
  const auto sent = set.pool->stats().statements - before;
  // An average per request: 50 statements over 10 iterations would show as 5.
  state.counters["db_round_trips"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
  state.counters["failures"] = failures;
}

// The set is built before listing() enters its timed loop, so seeding and uploads do not count
// towards the result.
void communities_list(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  listing(state, communities(count), count);
}
void channels_list(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  listing(state, channels(), count);
}

// Wall-clock time is used because the work runs on pool threads while the benchmark thread only
// waits in run().
BENCHMARK(communities_list)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(channels_list)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
