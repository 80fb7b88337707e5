#include "edge/edge_tasks.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/log.hpp"

namespace {

namespace asio = boost::asio;
using vostrel_common::Result;
using vostrel_server::edge_tasks::Task;

constexpr vostrel_server::edge_tasks::Messages kMessages{"vostrel_server::router_mode", "router task failed",
                                                         "router task panicked"};

enum class End { fail, succeed, panic };

Task after(std::chrono::milliseconds delay, End end, std::string message) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (end == End::panic) throw std::runtime_error(message);
  // The message is the outer context and the text "cause" lies beneath it; the log lines checked
  // below show just the outer part.
  if (end == End::fail) co_return std::unexpected(vostrel_common::ErrorChain("cause").context(message));
  co_return Result<void>{};
}

// Since io.run() returns once no work is left, the completion handler has filled the optional by
// the time it is dereferenced.
Result<void> supervise(std::vector<Task> tasks) {
  asio::io_context io;
  std::optional<Result<void>> out;
  asio::co_spawn(io, vostrel_server::edge_tasks::supervise(std::move(tasks), kMessages),
                 [&](std::exception_ptr, Result<void> r) { out = std::move(r); });
  io.run();
  return std::move(*out);
}

TEST(EdgeTasks, LogsEachEndInTheOrderTasksEnd) {
  vostrel_common::log::Capture capture;
  std::vector<Task> tasks;
  // Tasks are added with delays of 60, 0 and 30 ms, so they end as second, third, first. Logging
  // in list order would therefore fail the line checks below.
  tasks.push_back(after(std::chrono::milliseconds(60), End::fail, "HTTP server"));
  tasks.push_back(after(std::chrono::milliseconds(0), End::panic, "boom"));
  tasks.push_back(after(std::chrono::milliseconds(30), End::fail, "WebTransport server endpoint"));
  auto result = supervise(std::move(tasks));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "all 3 edge tasks failed");
  auto lines = capture.matching("vostrel_server::router_mode");
  ASSERT_EQ(lines.size(), 3u);
  // An exception is reported under its own message with a prefix before its text. The value is
  // quoted because it contains spaces; the single word redirect in the next test appears without
  // quotes.
  EXPECT_NE(lines[0].find("router task panicked error=\"task ended abnormally: boom\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("router task failed error=\"WebTransport server endpoint\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("router task failed error=\"HTTP server\""), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[0].starts_with("error")) << lines[0];
}

TEST(EdgeTasks, OneTaskEndingWellIsSuccessAndIsNotLogged) {
  vostrel_common::log::Capture capture;
  std::vector<Task> tasks;
  tasks.push_back(after(std::chrono::milliseconds(0), End::fail, "redirect"));
  tasks.push_back(after(std::chrono::milliseconds(20), End::succeed, "proxy"));
  EXPECT_TRUE(supervise(std::move(tasks)));
  auto lines = capture.matching("vostrel_server::router_mode");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("router task failed error=redirect"), std::string::npos) << lines[0];
}

}  // namespace
