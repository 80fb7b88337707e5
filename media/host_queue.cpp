/*
 * Listens on an instance's queue for requests to close connections and carries them out through
 * the connection registry. A detached loop runs one consuming round after another: connect, open a
 * channel, declare the queue, then take deliveries until the stream ends or a step fails. Apart
 * from that loop, a probe tells from a queue's consumer count whether its instance is still there.
 */
#include "media/host_queue.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "db/live_session.hpp"
#include "events/close_request.hpp"

namespace vostrel_media {

namespace asio = boost::asio;
namespace amqp = vostrel_events::amqp;
using vostrel_common::Result;

namespace {

asio::awaitable<void> consume_forever(std::shared_ptr<amqp::Connection> connection,
                                      std::shared_ptr<ConnectionRegistry> registry, HostQueue queue) {
  const std::string name = queue.name();
  vostrel_common::log::info(queue.log_target, queue.host + " rabbitmq consumer starting", {{"queue", name}});
  for (;;) {
    // `queue` is copied, not moved, because each later round and the log lines below need it
    // again.
    auto ended = co_await run_until_disconnect(registry, connection, queue);
    if (!ended) {
      vostrel_common::log::error(queue.log_target, queue.host + " rabbitmq consumer error; retrying",
                                 {{"error", ended.error().message()}, {"queue", name}});
    } else {
      vostrel_common::log::error(queue.log_target, queue.host + " rabbitmq consumer ended; reconnecting", {{"queue", name}});
    }
    // Both outcomes wait two seconds, so a broker that stays down is not retried in a tight loop.
    // With as_tuple a wait error comes back as a value; as an exception it would leave the loop.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(2));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Result<void>> run_until_disconnect(std::shared_ptr<ConnectionRegistry> registry,
                                                   std::shared_ptr<amqp::Connection> connection, HostQueue queue) {
  // A lost connection is opened again first (at once when it is open, or when a publication of
  // the service already did it).
  auto reconnected = co_await connection->reconnect();
  if (!reconnected) co_return std::unexpected(std::move(reconnected.error()).context("rabbitmq connection"));
  auto channel = co_await connection->open_channel();
  if (!channel) co_return std::unexpected(std::move(channel.error()).context("rabbitmq consume channel"));
  const std::string name = queue.name();
  // Comes before consume, since a broker refuses to consume from a queue that does not exist.
  auto declared = co_await vostrel_db::live_session::ensure_instance_queue(*channel, name);
  if (!declared) co_return vostrel_common::fail(declared.error().text());
  auto stream = co_await channel->consume(name, queue.host + "-" + queue.instance_id);
  if (!stream) co_return std::unexpected(std::move(stream.error()).context("rabbitmq basic_consume"));
  for (;;) {
    auto next = co_await stream->next();
    if (!next) co_return std::unexpected(std::move(next.error()).context("rabbitmq delivery stream ended"));
    // The stream ended without an error: success here still makes consume_forever start a new
    // round.
    if (!*next) co_return Result<void>{};
    const auto& delivery = **next;
    auto request = vostrel_events::parse_close_request(delivery.body);
    if (!request) {
      // A malformed request would come back for ever if it were left unacknowledged.
      vostrel_common::log::warn(queue.log_target, queue.host + " rabbitmq message dropped: not a JSON object of strings",
                                {{"error", request.error().message()}});
    } else {
      vostrel_common::log::info(queue.log_target, queue.host + " rabbitmq message: " + delivery.body);
      // A request can parse and yet hold no connection to close; it is then only acknowledged.
      if (*request) registry->close_connection(**request, "connection.duplicate");
    }
    // Acknowledged after the close, so a round that breaks off earlier leaves the request with the
    // broker for redelivery.
    auto acked = co_await channel->ack(delivery.delivery_tag);
    if (!acked) co_return std::unexpected(std::move(acked.error()).context("rabbitmq ack"));
  }
}

asio::awaitable<bool> instance_alive(std::shared_ptr<amqp::Connection> connection, std::string name) {
  // A channel of its own: the broker closes it when the queue is missing.
  auto channel = co_await connection->open_channel();
  if (!channel) co_return true;
  auto consumers = co_await channel->queue_consumer_count(std::move(name));
  // Only a count of zero gives false: 1 gives true, and so does a failed query. In doubt the
  // instance counts as alive, and clean_up_channel_member then does not list it as gone.
  co_return !consumers || *consumers > 0;
}

// Returns at once; the shared pointers moved into the coroutine keep connection and registry alive
// while it runs.
void spawn_host_queue_consumer(asio::any_io_executor executor, std::shared_ptr<amqp::Connection> connection,
                               std::shared_ptr<ConnectionRegistry> registry, HostQueue queue) {
  asio::co_spawn(executor, consume_forever(std::move(connection), std::move(registry), std::move(queue)),
                 [](std::exception_ptr) {});
}

}  // namespace vostrel_media
