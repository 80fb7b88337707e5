// Requests against a tiny pool: callers beyond it queue and are served; when the database
// cannot serve within the wait, the answer is 503 with Retry-After, never 500.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "api/auth.hpp"
#include "api/auth_middleware.hpp"
#include "auth/jwt_service.hpp"
#include "common/time_text.hpp"
#include "db/tests/pg_fixture.hpp"
#include "db/user.hpp"

namespace {

namespace asio = boost::asio;
namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;
using namespace std::chrono_literals;
using asio::awaitable;
using vostrel_db::PoolOptions;
using vostrel_db::PoolPtr;

constexpr const char* kDomain = "pressure.test";

// The signing key is random, so the configuration is built once and copied out. me_request signs
// with it and the endpoint in burst checks against it; a new key on each call would make the
// tokens fail and turn the expected 200 answers into refusals.
vostrel_config::VostrelConfig config() {
  static const vostrel_config::VostrelConfig c = [] {
    vostrel_config::VostrelConfig out;
    out.auth.server_domain = kDomain;
    out.auth.active_signing_key_id = "k";
    out.auth.jwt_signing_keys["k"] = vostrel_auth::jose::Key::generate_p256().private_pkcs8_pem();
    return out;
  }();
  return c;
}

// Both tests use this account, and the static makes the insert run once per process, so the second
// test does not try to create the same user again. A failed insert is remembered too and fails
// each test that calls this.
void ensure_user() {
  static const bool made = [] {
    vostrel_models::auth::UserCreateRequest account;
    account.username = "pressed";
    account.password = "the right password";
    account.email = "pressed@example.test";
    return vostrel_db::testing::run(vostrel_db::user::insert_user(vostrel_db::testing::pool(), kDomain, account))
        .has_value();
  }();
  ASSERT_TRUE(made);
}

// Stands behind the bearer check and always succeeds, so a 200 means that authentication let the
// request through, and any other status came from the check itself.
awaitable<rest::Outcome<http::Response>> answer_ok(http::Request) { co_return http::Response{}; }

http::Request me_request() {
  auto token = vostrel_auth::jwt_service::encode_bearer_token(config().auth, vostrel_common::now_utc(), "pressed", kDomain);
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/api/v1/users/me";
  r.version = "HTTP/1.1";
  r.headers.push_back({"authorization", "Bearer " + token->first});
  return r;
}

// The password never matches the one given in ensure_user, so a login that reaches the database
// answers 401 for the known user as well as for the unknown one.
http::Request login_request(std::string_view username) {
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/auth/login";
  r.version = "HTTP/1.1";
  r.headers.push_back({"content-type", "application/json"});
  r.body = boost::json::serialize(boost::json::object{{"username", username}, {"password", "not the password"}});
  return r;
}

// Turns a failed outcome into the envelope response, so that tests can count statuses without
// caring whether a call returned a response or an error.
http::Response respond(rest::Outcome<http::Response> outcome) {
  if (outcome) return std::move(*outcome);
  return rest::map_framework_error_to_envelope_response(std::move(outcome.error()));
}

// Authenticated requests and logins of a known and an unknown user, all at once, or one after
// another (then each finds a free connection however slowly the machine runs).
awaitable<std::vector<http::Response>> burst(PoolPtr pool, int each, bool at_once = true) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = std::make_shared<vostrel_api::auth_middleware::BearerAuthEndpoint>(
      rest::make_endpoint(answer_ok), config(), pool,
      std::make_shared<vostrel_api::auth_middleware::ProofIdSet>());
  auto api = std::make_shared<const vostrel_api::auth::AuthApi>(pool, config());
  auto answers = std::make_shared<std::vector<http::Response>>();
  // Each round makes three requests, and each adds one answer; the loop at the end counts on this.
  const int total = 3 * each;
  // The handler holds its own share of the vector, which therefore lives as long as any call that
  // may still add to it.
  auto collect = [answers](std::exception_ptr, rest::Outcome<http::Response> r) { answers->push_back(respond(std::move(r))); };
  if (!at_once) {
    for (int i = 0; i < each; ++i) {
      answers->push_back(respond(co_await endpoint->call(me_request())));
      answers->push_back(respond(co_await vostrel_api::auth::AuthApi::login(api, login_request("pressed"))));
      answers->push_back(respond(co_await vostrel_api::auth::AuthApi::login(api, login_request("nobody"))));
    }
    co_return std::move(*answers);
  }
  // co_spawn only starts the calls and does not wait for them, so all of them compete for the pool
  // together.
  for (int i = 0; i < each; ++i) {
    asio::co_spawn(ex, endpoint->call(me_request()), collect);
    asio::co_spawn(ex, vostrel_api::auth::AuthApi::login(api, login_request("pressed")), collect);
    asio::co_spawn(ex, vostrel_api::auth::AuthApi::login(api, login_request("nobody")), collect);
  }
  asio::steady_timer timer(ex);
  // Looks every 5 ms whether all answers are in. Awaiting the timer lets the calls proceed
  // meanwhile; returning sooner would move the vector away while calls are still adding to it.
  while (static_cast<int>(answers->size()) < total) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::move(*answers);
}

std::map<unsigned, int> by_status(const std::vector<http::Response>& answers) {
  std::map<unsigned, int> out;
  for (const auto& a : answers) ++out[a.status];
  return out;
}

TEST(DatabasePressure, CallersBeyondATinyPoolQueueAndAreServed) {
  ensure_user();
  // The 120 requests share two connections, so most have to queue. The 30 second wait is generous,
  // so that queueing alone does not turn a caller away.
  auto pool = *vostrel_db::create_pool(vostrel_db::testing::migrated_database_url(),
                                       PoolOptions{.max_size = 2, .acquire_timeout = 30s});
  auto answers = vostrel_db::testing::run(burst(pool, 40));
  // 40 rounds give 40 authenticated requests with 200 and 80 failed logins with 401; a single 503
  // or 500 would add another entry to the map and fail the comparison.
  EXPECT_EQ(by_status(answers), (std::map<unsigned, int>{{200, 40}, {401, 80}}));
}

TEST(DatabasePressure, NoConnectionWithinTheWaitAnswers503WithRetryAfter) {
  ensure_user();
  auto pool = *vostrel_db::create_pool(vostrel_db::testing::migrated_database_url(),
                                       PoolOptions{.max_size = 2, .acquire_timeout = 2s});
  // The pool is a parameter and not a capture, so the coroutine frame holds its own copy and does
  // not depend on the lambda object staying alive.
  auto answers = vostrel_db::testing::run([](PoolPtr pool) -> awaitable<std::vector<http::Response>> {
    // Every connection is taken for the whole burst. The wait is long enough for the two to be
    // opened on a loaded machine: the burst's callers wait it out all at once.
    auto first = co_await pool->acquire();
    // Both connections stay in local variables until burst has finished, which leaves a pool of
    // two with none to hand out.
    auto second = co_await pool->acquire();
    EXPECT_TRUE(first && second);
    co_return co_await burst(pool, 5);
  }(pool));
  // 3 times 5 requests, all refused alike: a login must not answer 401 when the user could not be
  // looked up.
  EXPECT_EQ(by_status(answers), (std::map<unsigned, int>{{503, 15}}));
  for (const auto& a : answers) {
    // Stays null when the header is absent, and the assertion after the loop stops the test before
    // it is read.
    const std::string* retry = nullptr;
    for (const auto& h : a.headers)
      if (http::iequals(h.name, "retry-after")) retry = &h.value;
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(*retry, "1");
    EXPECT_EQ(a.body, R"({"status":503,"code":"vostrel.request.error","message":"An error occurred processing this request."})");
  }
  // Once connections are free again, the same requests are served.
  auto later = vostrel_db::testing::run(burst(pool, 2, false));
  // Two rounds give 2 and 4. The held connections went back to the pool when the coroutine above
  // ended, and this reuses that same pool.
  EXPECT_EQ(by_status(later), (std::map<unsigned, int>{{200, 2}, {401, 4}}));
}

}  // namespace
