/*
 * Keeps a consumer running on this instance's queue and turns its messages into calls that close
 * connections in the shared registry. The spawn function starts an endless loop, which awaits one
 * consume run at a time and pauses between runs. A run opens a channel, ensures the queue,
 * subscribes, then parses, acts on and acknowledges one delivery before it asks for the next.
 * Broker errors end the run and return to the loop, which logs them and starts again with the same
 * connection and registry.
 */
#include "voice/voicehost.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "db/voice_session.hpp"

namespace vostrel_voice {

namespace asio = boost::asio;
namespace amqp = vostrel_events::amqp;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kTarget = "vostrel_voice::voicehost";

// The parameters are taken by value so that the coroutine frame owns them; references could dangle
// once the spawning function has returned.
asio::awaitable<void> consume_forever(std::shared_ptr<amqp::Connection> connection,
                                      std::shared_ptr<ConnectionRegistry> registry, std::string instance_id) {
  const std::string queue = vostrel_db::voice_session::voicehost_queue_name(instance_id);
  vostrel_common::log::info(kTarget, "voicehost rabbitmq consumer starting", {{"queue", queue}});
  for (;;) {
    auto ended = co_await run_until_disconnect(registry, connection, instance_id);
    if (!ended) {
      vostrel_common::log::error(kTarget, "voicehost rabbitmq consumer error; retrying",
                                 {{"error", ended.error().message()}, {"queue", queue}});
    } else {
      vostrel_common::log::error(kTarget, "voicehost rabbitmq consumer ended; reconnecting", {{"queue", queue}});
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(2));
    // as_tuple hands back the wait's error code as a value instead of throwing it, so an
    // interrupted pause just leads to the next run.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Result<void>> run_until_disconnect(std::shared_ptr<ConnectionRegistry> registry,
                                                   std::shared_ptr<amqp::Connection> connection,
                                                   std::string instance_id) {
  auto channel = co_await connection->open_channel();
  if (!channel) co_return std::unexpected(std::move(channel.error()).context("rabbitmq consume channel"));
  // This must come before consume, since a broker refuses a subscription to a queue that doesn't
  // exist.
  auto declared = co_await vostrel_db::voice_session::ensure_voicehost_queue(*channel, instance_id);
  if (!declared) co_return vostrel_common::fail(declared.error().text());
  const std::string queue = vostrel_db::voice_session::voicehost_queue_name(instance_id);
  auto stream = co_await channel->consume(queue, "voicehost-" + instance_id);
  if (!stream) co_return std::unexpected(std::move(stream.error()).context("rabbitmq basic_consume"));
  for (;;) {
    auto next = co_await stream->next();
    if (!next) co_return std::unexpected(std::move(next.error()).context("rabbitmq delivery stream ended"));
    // The result has two layers: the outer one holds an error, the inner one is empty when the
    // stream has ended without one.
    if (!*next) co_return Result<void>{};
    const auto& delivery = **next;
    auto request = parse_close_request(delivery.body);
    if (!request) {
      // A malformed request would come back for ever if it were left unacknowledged.
      vostrel_common::log::warn(kTarget, "voicehost rabbitmq message dropped: not a JSON object of strings",
                                {{"error", request.error().message()}});
    } else {
      vostrel_common::log::info(kTarget, "voicehost rabbitmq message: " + delivery.body);
      // A well-formed message may name no connection; it is then only logged and acknowledged.
      if (*request) registry->close_connection(**request);
    }
    // Acknowledging comes last, so a run that breaks off earlier leaves the message with the
    // broker for redelivery, and the same close may be requested twice. The tag is valid only on
    // the channel that delivered it.
    auto acked = co_await channel->ack(delivery.delivery_tag);
    if (!acked) co_return std::unexpected(std::move(acked.error()).context("rabbitmq ack"));
  }
}

void spawn_voicehost_consumer(asio::any_io_executor executor, std::shared_ptr<amqp::Connection> connection,
                              std::shared_ptr<ConnectionRegistry> registry, std::string instance_id) {
  asio::co_spawn(executor, consume_forever(std::move(connection), std::move(registry), std::move(instance_id)),
                 [](std::exception_ptr) {});
}

}  // namespace vostrel_voice
