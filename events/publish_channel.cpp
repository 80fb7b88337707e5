#include "events/publish_channel.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrel_events {

namespace asio = boost::asio;
using vostrel_common::fail;
using vostrel_common::Result;

namespace {
constexpr auto kReopenBackoff = std::chrono::seconds(1);
constexpr auto kReopenPoll = std::chrono::milliseconds(10);
}

struct PublishChannel::State {
  std::shared_ptr<amqp::Connection> connection;
  Setup setup = nullptr;
  std::mutex mutex;
  std::optional<amqp::Channel> channel;
  std::optional<std::chrono::steady_clock::time_point> last_failure;  // of the last attempt, if it failed
  bool reopening = false;
};

namespace {

asio::awaitable<Result<amqp::Channel>> open_channel(const PublishChannel::State& state) {
  auto open = state.connection->open_channel();
  auto channel = co_await std::move(open);
  if (!channel) co_return vostrel_common::with_context(std::move(channel), "rabbitmq publish channel");
  if (state.setup != nullptr) {
    auto setup = state.setup(*channel);
    if (auto ready = co_await std::move(setup); !ready) co_return std::unexpected(std::move(ready.error()));
  }
  co_return channel;
}

}  // namespace

asio::awaitable<Result<PublishChannel>> PublishChannel::open(std::shared_ptr<amqp::Connection> connection,
                                                             Setup setup) {
  auto state = std::make_shared<State>();
  state->connection = std::move(connection);
  state->setup = setup;
  auto first = open_channel(*state);
  auto channel = co_await std::move(first);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  state->channel = std::move(*channel);
  PublishChannel handle;
  handle.state_ = std::move(state);
  co_return handle;
}

const std::shared_ptr<amqp::Connection>& PublishChannel::connection() const {
  static const std::shared_ptr<amqp::Connection> none;
  return state_ ? state_->connection : none;
}

asio::awaitable<Result<amqp::Channel>> PublishChannel::get() const {
  if (!state_) co_return fail("no publish channel");
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->channel && state->channel->is_open()) co_return *state->channel;
      if (!state->reopening) {
        // Only a failed attempt holds the next one back: after a broker that came back and went
        // again at once, the first publication reopens the channel rather than failing.
        if (state->last_failure && std::chrono::steady_clock::now() - *state->last_failure < kReopenBackoff) {
          co_return fail("publish channel is closed");
        }
        state->reopening = true;
        break;
      }
    }
    // Another caller reopens it: its outcome is ours.
    asio::steady_timer pause(co_await asio::this_coro::executor, kReopenPoll);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    if (!state->reopening && !(state->channel && state->channel->is_open()) && state->last_failure) {
      co_return fail("publish channel is closed");
    }
  }
  Result<amqp::Channel> channel = fail("publish channel is closed");
  auto reconnect = state->connection->reconnect();
  auto reconnected = co_await std::move(reconnect);
  if (!reconnected) {
    channel = std::unexpected(std::move(reconnected.error()));
  } else {
    auto open = open_channel(*state);
    channel = co_await std::move(open);
  }
  std::lock_guard lock(state->mutex);
  if (channel) {
    state->channel = *channel;
    state->last_failure.reset();
  } else {
    state->last_failure = std::chrono::steady_clock::now();
  }
  state->reopening = false;
  co_return channel;
}

}  // namespace vostrel_events
