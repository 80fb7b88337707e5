/*
 * Tests two waits from standalone_mode: wait_for_api, which waits until an address takes
 * connections, and wait_for_api_listener, which waits for a task to store its port and returns the
 * full address. Each wait runs as a coroutine on a local io_context, and its completion handler
 * stores the result in an optional, so an optional still empty after run() means the wait never
 * finished. Shared atomics and timed helper coroutines play the API's side.
 */
#include "server/src/standalone_mode.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/log.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vostrel_common::Result;

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  // Binding port 0 lets the system choose a free port; the number is read before the return
  // destroys the acceptor and closes it.
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

TEST(WaitForApi, FailsWithItsMessageWhenNothingListensAndTheApiHasEnded) {
  vostrel_common::log::Capture logs;
  const std::string authority = "127.0.0.1:" + std::to_string(closed_port());
  asio::io_context io;
  std::optional<Result<void>> out;
  // False from the start stands for an API that has already ended, so the wait has no reason to go
  // on.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(io, vostrel_server::standalone_mode::wait_for_api(authority, ended),
                 [&](std::exception_ptr, Result<void> r) { out = std::move(r); });
  io.run();
  // The first test is on the optional, the second on the Result inside it: the wait must have
  // finished, and with an error.
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().message(), "API server at " + authority + " did not become ready");
  EXPECT_TRUE(logs.matching("API server ready").empty());
}

// The API service starts listening only after the first 40 attempts: while it is still starting,
// the wait goes on and succeeds.
TEST(WaitForApi, WaitsForAnApiThatIsStillStarting) {
  vostrel_common::log::Capture logs;
  asio::io_context io;
  const std::uint16_t port = closed_port();
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  // Stays true throughout, so the failed attempts before the listener opens must not end the wait.
  auto running = std::make_shared<std::atomic<bool>>(true);
  // Lives outside the coroutine that fills it, so the port stays open after that coroutine
  // returns.
  std::optional<tcp::acceptor> listener;
  std::optional<Result<void>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer later(io, std::chrono::milliseconds(3000));
        co_await later.async_wait(asio::use_awaitable);
        listener.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      },
      asio::detached);
  asio::co_spawn(io, vostrel_server::standalone_mode::wait_for_api(authority, running),
                 [&](std::exception_ptr, Result<void> r) {
                   out = std::move(r);
                   // Ends run() as soon as the result is in, even if other work is still queued.
                   io.stop();
                 });
  io.run();
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out) << out->error().message();
  EXPECT_EQ(logs.matching("API server ready api_authority=" + authority).size(), 1u);
}

// The API listener's port is known once the task has bound it (port 0 picks one); a task that
// ends first fails the wait with the address it was given.
TEST(WaitForApiListener, TakesTheBoundPortOrFailsWhenTheTaskEnds) {
  using vostrel_server::standalone_mode::ApiTask;
  struct Case {
    const char* what;
    std::uint16_t port;  // stored after 200 ms, when not 0
    bool ends;           // the task ends after 200 ms
    // The address the wait must return; nullopt means it must fail.
    std::optional<std::string> authority;
  };
  const Case cases[] = {
      {"bound later", 45002, false, "127.0.0.1:45002"},
      {"ended without a listener", 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto task = std::make_shared<ApiTask>();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer later(io, std::chrono::milliseconds(200));
          co_await later.async_wait(asio::use_awaitable);
          if (c.port != 0) task->port.store(c.port);
          if (c.ends) task->running.store(false);
        },
        asio::detached);
    std::optional<Result<std::string>> out;
    asio::co_spawn(io, vostrel_server::standalone_mode::wait_for_api_listener("127.0.0.1:0", task),
                   [&](std::exception_ptr, Result<std::string> r) { out = std::move(r); });
    // Returns once both coroutines are done, so the references they hold to this pass's locals
    // stay valid while in use.
    io.run();
    ASSERT_TRUE(out) << c.what;
    if (c.authority) {
      ASSERT_TRUE(*out) << c.what;
      EXPECT_EQ(**out, *c.authority) << c.what;
    } else {
      ASSERT_FALSE(*out) << c.what;
      EXPECT_EQ(out->error().message(), "API server at 127.0.0.1:0 did not become ready") << c.what;
    }
  }
}

}  // namespace
