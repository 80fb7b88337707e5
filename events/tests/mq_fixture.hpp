#pragma once
// Helpers for tests against the broker that scripts/services.sh starts.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/runtime.hpp"

namespace vostrel_events::testing {

inline std::string broker_url() {
  const char* url = std::getenv("VOSTREL_TEST_RABBITMQ_URL");
  return url != nullptr ? url : "";
}

// A name no other test run uses.
inline std::string unique_name(std::string_view prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::string(prefix) + "." + std::to_string(now) + "." + std::to_string(rng() % 1000000);
}

using Runtime = vostrel_common::testing::Runtime;
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  return vostrel_common::testing::run_task(std::move(task));
}

// Polls `done` every 20 ms until it holds or `limit` passes; returns whether it held. The limit
// only stops a broken test from hanging.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Output of `scripts/services.sh rabbitmqctl <args>`.
inline std::string rabbitmqctl(const std::string& args) {
  std::string cmd = "bash " VOSTREL_SOURCE_DIR "/scripts/services.sh rabbitmqctl " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The broker's port from the test URL (amqp://user:pass@host:port/vhost).
inline std::uint16_t broker_port() {
  std::string url = broker_url();
  auto at = url.rfind('@');
  auto colon = url.find(':', at == std::string::npos ? 7 : at);
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// The test URL with its port replaced.
inline std::string broker_url_via(std::uint16_t port) {
  std::string url = broker_url();
  auto at = url.rfind('@');
  auto colon = url.find(':', at == std::string::npos ? 7 : at);
  auto slash = url.find('/', colon);
  return url.substr(0, colon + 1) + std::to_string(port) +
         (slash == std::string::npos ? "" : url.substr(slash));
}

#define VOSTREL_REQUIRE_BROKER()                                                                        \
  do {                                                                                                  \
    if (::vostrel_events::testing::broker_url().empty())                                                \
      GTEST_FAIL() << "VOSTREL_TEST_RABBITMQ_URL is not set: eval \"$(bash scripts/services.sh env)\""; \
  } while (0)

// ASSERT for coroutine bodies, which must leave with co_return.
#define CO_REQUIRE(cond)                             \
  do {                                               \
    if (!(cond)) {                                   \
      ADD_FAILURE() << "requirement failed: " #cond; \
      co_return;                                     \
    }                                                \
  } while (0)

}  // namespace vostrel_events::testing
