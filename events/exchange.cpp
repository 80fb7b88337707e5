/*
 * Chooses the exchange for an event and sets up the broker side of a subscription. A payload tag
 * leads to an exchange value and that to its broker name, which declaring and binding both take
 * from name(), so they cannot drift apart. Setup runs in sequence on one channel and stops at the
 * first error, leaving what was already declared.
 */
#include "events/exchange.hpp"

#include <fmt/format.h>

namespace vostrel_events::exchange {

namespace asio = boost::asio;
using vostrel_common::Result;

std::string_view name(EventExchange exchange) {
  switch (exchange) {
    case EventExchange::Voice:
      return "vostrel.events.voice";
    case EventExchange::Video:
      return "vostrel.events.video";
    case EventExchange::Chat:
      return "vostrel.events.chat";
    case EventExchange::DirectMessage:
      return "vostrel.events.direct_message";
    case EventExchange::Presence:
      return "vostrel.events.presence";
    case EventExchange::Community:
      return "vostrel.events.community";
  }
  // Reached only by a value outside the enum.
  return "vostrel.events.chat";
}

// The ranges do not overlap, so their order is free. Read cursor events, tags 14 and 15, go to
// Presence, even the direct message one. Tags 3 to 5 reach Chat through the final return, as do 0,
// 6, 7, 30 and anything above 51.
EventExchange for_payload_tag(std::uint32_t tag) {
  if (tag >= 8 && tag <= 12) return EventExchange::DirectMessage;
  if ((tag >= 13 && tag <= 15) || tag == 31) return EventExchange::Presence;
  if (tag >= 16 && tag <= 20) return EventExchange::Voice;
  if (tag >= 21 && tag <= 29) return EventExchange::Video;
  if (tag >= 32 && tag <= 51) return EventExchange::Community;
  return EventExchange::Chat;
}

asio::awaitable<Result<void>> ensure_exchanges(amqp::Channel channel) {
  for (EventExchange e : kEventExchanges) {
    std::string exchange_name(name(e));
    auto op = channel.declare_exchange(exchange_name, amqp::ExchangeOptions{});
    auto declared = co_await std::move(op);
    if (!declared) {
      co_return with_context(std::move(declared), fmt::format("declare exchange {}", exchange_name));
    }
  }
  co_return Result<void>{};
}

std::string subscribe_queue_name(std::string_view instance_identity) {
  return fmt::format("subscribe:{}", instance_identity);
}

asio::awaitable<Result<std::string>> ensure_subscribe_queue(amqp::Channel channel,
                                                            std::string instance_identity) {
  auto ensure = ensure_exchanges(channel);
  // Exchanges come first because a queue can be bound only to an exchange that exists. The error
  // already names the exchange, so it gets no further context.
  if (auto declared = co_await std::move(ensure); !declared) co_return std::unexpected(declared.error());

  std::string queue = subscribe_queue_name(instance_identity);
  auto declare = channel.declare_queue(
      queue, amqp::QueueOptions{.durable = true, .exclusive = false, .auto_delete = true});
  if (auto declared = co_await std::move(declare); !declared) {
    co_return with_context(std::move(declared), "declare subscribe queue");
  }
  for (EventExchange e : kEventExchanges) {
    std::string exchange_name(name(e));
    // Each binding uses an empty routing key.
    auto bind = channel.bind_queue(queue, exchange_name, "");
    if (auto bound = co_await std::move(bind); !bound) {
      co_return std::unexpected(
          std::move(bound.error()).context(fmt::format("bind queue to exchange {}", exchange_name)));
    }
  }
  co_return queue;
}

}  // namespace vostrel_events::exchange
