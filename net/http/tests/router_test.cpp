#include "net/rest/router.hpp"
#include "net/rest/pipeline.hpp"

#include <gtest/gtest.h>

#include "common/tests/runtime.hpp"

namespace {

using namespace vostrel_net;
using rest::FailureKind;

// Answers with its label, the path it saw and the path parameters it got.
boost::asio::awaitable<rest::Outcome<http::Response>> echo(std::string label, http::Request req) {
  http::Response res;
  res.body = label + " " + req.path;
  for (const auto& [name, value] : req.path_params) res.body += " " + name + "=" + value;
  co_return res;
}

rest::EndpointPtr label(std::string text) {
  return rest::make_endpoint([text](http::Request req) { return echo(text, std::move(req)); });
}

std::shared_ptr<rest::Router> users_tree() {
  auto inner = std::make_shared<rest::Router>();
  EXPECT_TRUE(inner->add("GET", "/api/v1/users", label("list")));
  EXPECT_TRUE(inner->add("POST", "/api/v1/users", label("create")));
  EXPECT_TRUE(inner->add("GET", "/api/v1/users/me", label("me")));
  EXPECT_TRUE(inner->add("GET", "/api/v1/users/profiles", label("profiles")));
  EXPECT_TRUE(inner->add("GET", "/api/v1/users/{userRef}", label("get")));
  EXPECT_TRUE(inner->add("DELETE", "/api/v1/users/{userRef}", label("delete")));
  EXPECT_TRUE(inner->add("GET", "/api/v1/users/{userRef}/profile", label("profile")));
  auto docs = std::make_shared<rest::Router>();
  EXPECT_TRUE(docs->add("*", "/", label("page")));
  auto tree = std::make_shared<rest::Router>();
  EXPECT_TRUE(tree->add("*", "/api/docs/openapi.json", label("document")));
  EXPECT_TRUE(tree->nest("/api/docs", docs));
  EXPECT_TRUE(tree->nest("/", inner));
  return tree;
}

TEST(Router, DispatchesByPathAndMethod) {
  auto tree = users_tree();
  struct Case {
    const char* method;
    const char* path;
    std::string body;  // "" when a failure is expected
    FailureKind failure = FailureKind::other;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/users", "list /api/v1/users"},
      {"POST", "/api/v1/users", "create /api/v1/users"},
      {"GET", "/api/v1/users/me", "me /api/v1/users/me"},
      {"GET", "/api/v1/users/profiles", "profiles /api/v1/users/profiles"},
      {"GET", "/api/v1/users/a%40b", "get /api/v1/users/a%40b userRef=a%40b"},
      {"GET", "/api/v1/users/me/profile", "profile /api/v1/users/me/profile userRef=me"},
      {"DELETE", "/api/v1/users/x", "delete /api/v1/users/x userRef=x"},
      {"DELETE", "/api/v1/users/me", "", FailureKind::method_not_allowed},  // fixed segment, no fallback
      {"POST", "/api/v1/users/me", "", FailureKind::method_not_allowed},
      {"PATCH", "/api/v1/users/x", "", FailureKind::method_not_allowed},
      {"GET", "/api/v1/users/x/other", "", FailureKind::not_found},
      {"GET", "/api/v1/users/", "", FailureKind::not_found},
      {"GET", "/api/v1//users", "", FailureKind::not_found},
      {"GET", "/API/v1/users", "", FailureKind::not_found},
      {"GET", "/api/docs/openapi.json", "document /api/docs/openapi.json"},
      {"PUT", "/api/docs/openapi.json", "document /api/docs/openapi.json"},
      {"GET", "/api/docs", "page /"},
      {"GET", "/api/docs/other", "", FailureKind::not_found},
      {"GET", "/api/docsx", "", FailureKind::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    auto outcome = vostrel_common::testing::run_task(tree->call(std::move(req)));
    if (c.body.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, c.failure);
    } else {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->body, c.body);
    }
  }
}

TEST(Router, RefusesTreesThatCannotBeAssembled) {
  rest::Router router;
  ASSERT_TRUE(router.add("GET", "/a/{id}", label("x")));
  EXPECT_FALSE(router.add("GET", "/a/{id}", label("y")));     // added twice
  EXPECT_FALSE(router.add("PUT", "/a/{other}", label("y")));  // conflicting parameter name
  EXPECT_FALSE(router.add("GET", "no-slash", label("y")));
  EXPECT_FALSE(router.add("GET", "/a/b{c}", label("y")));
  ASSERT_TRUE(router.nest("/n", label("n")));
  EXPECT_FALSE(router.nest("/n", label("n")));
  EXPECT_FALSE(router.nest("/trailing/", label("n")));
  EXPECT_TRUE(router.add("PUT", "/a/{id}", label("y")));
}

TEST(Router, LongestNestWinsAndSeesTheRestOfThePath) {
  rest::Router router;
  ASSERT_TRUE(router.nest("/", label("root")));
  ASSERT_TRUE(router.nest("/a/b", label("ab")));
  ASSERT_TRUE(router.nest("/a", label("a")));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/c", "ab /c"}, {"/a/b", "ab /"}, {"/a/x", "a /x"}, {"/ab", "root /ab"}, {"/", "root /"}};
  for (const auto& [path, body] : cases) {
    http::Request req;
    req.method = "GET";
    req.path = path;
    auto outcome = vostrel_common::testing::run_task(router.call(std::move(req)));
    ASSERT_TRUE(outcome) << path;
    EXPECT_EQ(outcome->body, body);
  }
}

}  // namespace

namespace {

struct Pool {
  std::string name;
};

boost::asio::awaitable<vostrel_net::rest::Outcome<vostrel_net::http::Response>> pool_name(
    vostrel_net::http::Request req) {
  vostrel_net::http::Response res;
  auto pool = req.extension<Pool>();
  res.body = pool ? pool->name : "none";
  co_return res;
}

TEST(Layers, DataReachesInnerEndpoints) {
  auto inner = vostrel_net::rest::make_endpoint(pool_name);
  vostrel_net::rest::DataLayer<Pool> layer(std::make_shared<Pool>(Pool{"main"}), inner);
  vostrel_net::http::Request req;
  auto with = vostrel_common::testing::run_task(layer.call(http::Request(req)));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->body, "main");
  auto without = vostrel_common::testing::run_task(inner->call(std::move(req)));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->body, "none");
}

// The layers take the request by reference: what they answer must hold it by itself, the request
// they were given gone before the answer is awaited (a dangling one shows under ASan).
TEST(Layers, AnswersOutliveTheRequestTheyWereGiven) {
  auto routes = std::make_shared<rest::Router>();
  ASSERT_TRUE(routes->add("GET", "/x/{id}", label("x")));
  ASSERT_TRUE(routes->add("GET", "/pool", rest::make_endpoint(pool_name)));
  ASSERT_TRUE(routes->add("GET", "/static", rest::static_endpoint("text/plain", "fixed")));
  auto layers = std::make_shared<rest::CorsLayer>(
      rest::CorsSettings{},
      std::make_shared<rest::DataLayer<Pool>>(std::make_shared<Pool>(Pool{"main"}), routes));
  struct Case {
    std::string path;
    bool origin;
    std::string body;
  } cases[] = {{"/x/7", false, "x /x/7 id=7"},
               {"/x/8", true, "x /x/8 id=8"},
               {"/pool", false, "main"},
               {"/pool", true, "main"},
               {"/static", false, "fixed"}};
  for (const auto& c : cases) {
    auto answer = [&] {
      http::Request req;
      req.method = "GET";
      req.path = c.path;
      if (c.origin) req.headers.push_back({"origin", "https://app.example"});
      return layers->call(std::move(req));
    }();
    auto outcome = vostrel_common::testing::run_task(std::move(answer));
    ASSERT_TRUE(outcome) << c.path;
    EXPECT_EQ(outcome->body, c.body) << c.path;
  }
}

}  // namespace
