/*
 * Collects the event types that one channel publishes on an exchange. open() builds the
 * connection, channel, queue, binding and consumer in turn, giving up at the first failure, and
 * next_types() then polls the stream and filters by channel id.
 */
#include "tests/support/media_fixture.hpp"

#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/headers.hpp"
#include "tests/support/api_harness.hpp"

namespace vostrel_e2e {

namespace asio = boost::asio;
namespace amqp = vostrel_events::amqp;

namespace {
std::string tag() {
  static std::mt19937_64 rng(std::random_device{}());
  return std::to_string(rng() % 1'000'000'000);
}
}  // namespace

asio::awaitable<std::optional<ChannelEvents>> ChannelEvents::open(std::string exchange, std::string channel) {
  auto connection = co_await amqp::Connection::open(rabbitmq_url());
  if (!connection) co_return std::nullopt;
  auto ch = co_await (*connection)->open_channel();
  if (!ch) co_return std::nullopt;
  // The random tag keeps queue names of concurrent runs apart; an exclusive queue cannot be used
  // from another connection.
  auto queue = co_await ch->declare_queue("e2e-media-events-" + tag(), amqp::QueueOptions{.exclusive = true, .auto_delete = true});
  if (!queue) co_return std::nullopt;
  // Events published before this binding do not reach the queue, so a test has to open before it
  // triggers them.
  if (!co_await ch->bind_queue(*queue, exchange, "")) co_return std::nullopt;
  auto stream = co_await ch->consume(*queue, "e2e-" + *queue);
  if (!stream) co_return std::nullopt;
  co_return ChannelEvents(std::move(*connection), std::move(*ch), std::move(*stream), std::move(channel));
}

asio::awaitable<std::vector<std::string>> ChannelEvents::next_types(std::size_t count, std::chrono::milliseconds limit) {
  std::vector<std::string> types;
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polled: a waiting next() cannot be cancelled, so a limit raced against it would wait for the
  // next delivery however late it came.
  while (types.size() < count) {
    auto delivery = stream_.try_next();
    // The limit is checked only when nothing is waiting, so deliveries already received are still
    // drained after it passes. The result may hold fewer than `count` types.
    if (!delivery) {
      if (std::chrono::steady_clock::now() >= until) break;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (!delivery->headers) continue;
    auto routing = vostrel_events::headers::parse_amqp_headers(*delivery->headers);
    // Events of other channels are consumed without counting towards `count`.
    if (routing.channel_id == channel_) types.emplace_back(routing.event_type);
  }
  co_return types;
}

}  // namespace vostrel_e2e
