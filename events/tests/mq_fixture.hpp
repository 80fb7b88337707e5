#pragma once
// Helpers for tests against the broker that scripts/services.sh starts.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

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

// Runs one coroutine to completion on a fresh io_context with a few threads, returning its value.
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

#define VOSTREL_REQUIRE_BROKER()                                                    \
  do {                                                                              \
    if (::vostrel_events::testing::broker_url().empty())                            \
      GTEST_FAIL() << "VOSTREL_TEST_RABBITMQ_URL is not set: eval \"$(bash scripts/services.sh env)\""; \
  } while (0)

// ASSERT for coroutine bodies, which must leave with co_return.
#define CO_REQUIRE(cond)                          \
  do {                                            \
    if (!(cond)) {                                \
      ADD_FAILURE() << "requirement failed: " #cond; \
      co_return;                                  \
    }                                             \
  } while (0)

}  // namespace vostrel_events::testing
