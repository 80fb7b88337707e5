// Requests through the authentication layer around an endpoint that answers at once: a protected
// path with a bearer token (token check and the four queries: user, server grants, community-role
// grants, owned communities) against an unprotected path (the layer's log line only), at 1, 16
// and 64 concurrent requests. The difference is the latency the layer adds. Uses a database of
// its own, created from VOSTREL_TEST_DATABASE_URL and dropped at the end.

#include <benchmark/benchmark.h>

#include "bench/support/bench_database.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/auth_middleware.hpp"
#include "auth/jose.hpp"
#include "auth/jwt_service.hpp"
#include "db/pool.hpp"

namespace {

using namespace vostrel_db;
using boost::asio::awaitable;
namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

struct Env {
  explicit Env(std::string_view seed_sql) : db("vostrel_bench_api", seed_sql) {}
  vostrel_bench::BenchDatabase db;
  boost::asio::thread_pool io{4};
  PoolPtr pool;
  rest::EndpointPtr endpoint;
  std::string token;
};

awaitable<rest::Outcome<http::Response>> answer(http::Request) { co_return http::Response{}; }

Env& env() {
  static Env* e = [] {
    // The per-request INFO line is part of the layer; keep it out of the terminal.
    spdlog::set_level(spdlog::level::warn);
    auto* e = new Env(
        "INSERT INTO users (username, home_server, date_created) VALUES ('bench', 'b.test', now());"
        "INSERT INTO server_roles (id, name, date_created, permissions) VALUES "
        "(gen_random_uuid(), 'r1', now(), '[{\"entity\":\"user\",\"action\":\"view\",\"instance\":\"*\"}]');"
        "INSERT INTO user_server_roles SELECT 'bench@b.test', id FROM server_roles;"
        "INSERT INTO communities (id, name, is_private, owner_ref, home_server) VALUES "
        "(gen_random_uuid(), 'owned', false, 'bench@b.test', 'b.test');");
    e->pool = *create_pool(e->db.url(), PoolOptions{.max_size = 16, .max_waiting = 256});

    vostrel_config::VostrelConfig config;
    config.auth.server_domain = "b.test";
    config.auth.active_signing_key_id = "k1";
    config.auth.jwt_signing_keys["k1"] = vostrel_auth::jose::Key::generate_p256().private_pkcs8_pem();
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    e->token = vostrel_auth::jwt_service::encode_bearer_token(config.auth, now, "bench", "b.test")->first;
    e->endpoint = vostrel_api::auth_middleware::BearerAuthMiddleware(
                      config, e->pool, std::make_shared<vostrel_api::auth_middleware::ProofIdSet>())
                      .transform(rest::make_endpoint(answer));
    std::atexit([] {
      auto& en = env();
      en.endpoint.reset();
      en.pool.reset();
      en.db.drop();
    });
    return e;
  }();
  return *e;
}

awaitable<void> one_request(rest::EndpointPtr endpoint, http::Request request, std::latch* done,
                            std::atomic<int>* failures) {
  auto r = co_await endpoint->call(std::move(request));
  if (!r || r->status != 200) failures->fetch_add(1);
  done->count_down();
}

void requests(benchmark::State& state, bool protected_path) {
  auto& e = env();
  const auto concurrent = static_cast<int>(state.range(0));
  http::Request request;
  request.method = "GET";
  request.target = protected_path ? "/api/v1/users/me" : "/auth/login";
  request.path = request.target;
  request.version = "HTTP/1.1";
  request.headers = {{"host", "b.test"}, {"authorization", "Bearer " + e.token}};
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::latch done(concurrent);
    for (int i = 0; i < concurrent; ++i) {
      boost::asio::co_spawn(e.io, one_request(e.endpoint, request, &done, &failures), boost::asio::detached);
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * concurrent);
  state.counters["failures"] = failures.load();
}

void bearer(benchmark::State& state) { requests(state, true); }
void passthrough(benchmark::State& state) { requests(state, false); }

BENCHMARK(bearer)->Name("auth_middleware/bearer_four_queries")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(passthrough)->Name("auth_middleware/unprotected_path")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
