/*
 * Starts the given tasks together on the caller's executor and gathers how they end through one
 * shared channel. Each completion handler turns an ending into an Outcome and sends it. supervise
 * receives as many outcomes as it started tasks, logs the bad ones as they come, and settles its
 * own result after the last.
 */
#include "edge/edge_tasks.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.hpp"

namespace vostrel_server::edge_tasks {

namespace asio = boost::asio;
using vostrel_common::Result;

namespace {

// How one task ended: its result, or the description of an abnormal end.
struct Outcome {
  Result<void> result;
  // Empty for a task that returned normally; supervise tests this before it looks at `result`.
  std::string abnormal;
};

std::string describe(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return fmt::format("task ended abnormally: {}", e.what());
  } catch (...) {
    return "task ended abnormally";
  }
}

}  // namespace

asio::awaitable<Result<void>> supervise(std::vector<Task> tasks, Messages messages) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t count = tasks.size();
  // Room for every outcome, so a finishing task never waits for the supervisor.
  auto ended = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>>(
      executor, count);
  for (auto& task : tasks) {
    asio::co_spawn(executor, std::move(task), [ended](std::exception_ptr ep, Result<void> result) {
      Outcome outcome{std::move(result), {}};
      // A task that threw comes with a default result, which reads as success, so this text has to
      // mark the failure.
      if (ep) outcome.abnormal = describe(ep);
      ended->try_send(boost::system::error_code{}, std::move(outcome));
    });
  }
  bool any_success = false;
  for (std::size_t i = 0; i < count; ++i) {
    Outcome outcome = co_await ended->async_receive(asio::use_awaitable);
    if (!outcome.abnormal.empty()) {
      vostrel_common::log::error(messages.target, messages.panicked, {{"error", outcome.abnormal}});
    } else if (!outcome.result) {
      vostrel_common::log::error(messages.target, messages.failed, {{"error", outcome.result.error().message()}});
    } else {
      any_success = true;
    }
  }
  // One success among three tasks is enough, and an empty task list also succeeds.
  if (!any_success && count > 0) co_return vostrel_common::fail(fmt::format("all {} edge tasks failed", count));
  co_return Result<void>{};
}

}  // namespace vostrel_server::edge_tasks
