// `vostrel-server api` with its database frozen: requests answer 503 with Retry-After within
// the database deadlines instead of hanging, and are served again once it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/api_harness.hpp"
#include "tests/support/stall_proxy.hpp"

using namespace vostrel_e2e;

namespace {

TEST(DatabaseFaults, FrozenDatabaseAnswers503ThenRecovers) {
  vostrel_testing::StallProxy proxy(
      env_or("VOSTREL_TEST_DATABASE_URL", "postgres://vostrel@127.0.0.1:55432/postgres"));
  ApiProcess api("frozen", rabbitmq_url(), [&](const std::string& url) { return proxy.route(url); });
  ASSERT_TRUE(api.wait_for("server started")) << api.log();
  const std::vector<std::string> auth{"Authorization: Bearer " + api.bearer_token("admin")};
  ASSERT_EQ(request("GET", api.url("/api/v1/users/me"), auth).status, 200);

  proxy.stall(true);
  // Several at once, so that some wait for a connection and some hold one when it froze.
  std::vector<HttpResponse> frozen(4);
  {
    std::vector<std::thread> clients;
    for (auto& r : frozen) clients.emplace_back([&] { r = request("GET", api.url("/api/v1/users/me"), auth); });
    for (auto& t : clients) t.join();
  }
  auto login = request("POST", api.url("/auth/login"), {}, R"({"username":"admin","password":"whatever it is"})");
  frozen.push_back(login);
  for (const auto& r : frozen) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(code_of(r), "vostrel.request.error");
    EXPECT_EQ(r.retry_after, 1);
  }

  proxy.stall(false);
  long status = 0;
  for (int i = 0; i < 60 && status != 200; ++i) {
    status = request("GET", api.url("/api/v1/users/me"), auth).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(status, 200) << api.log();
}

}  // namespace
