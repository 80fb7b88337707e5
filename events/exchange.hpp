#pragma once
// The six event exchanges, the subscribe queue's name and the declarations that every
// publisher and consumer of the event bus makes on the channels it opens.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_chain.hpp"
#include "events/amqp.hpp"

namespace vostrel_events {

// In declaration and binding order.
enum class EventExchange : std::uint8_t { Voice, Video, Chat, DirectMessage, Presence, Community };

inline constexpr std::array<EventExchange, 6> kEventExchanges = {
    EventExchange::Voice,         EventExchange::Video,    EventExchange::Chat,
    EventExchange::DirectMessage, EventExchange::Presence, EventExchange::Community};

namespace exchange {

// "vostrel.events.voice" ... "vostrel.events.community".
std::string_view name(EventExchange exchange);

// The exchange of a channel-scoped publication by the payload's one-of tag (0 = no payload):
// chat for messages, control payloads and no payload; direct_message for tags 8-12; presence for
// 13-15 and 31; voice for 16-20; video for 21-29; community for 32-51.
EventExchange for_payload_tag(std::uint32_t tag);

// Declares the six exchanges (fanout, durable, not auto-delete, not internal) one after another
// on `channel`, each awaited. The first failure ends it, under "declare exchange {name}".
boost::asio::awaitable<vostrel_common::Result<void>> ensure_exchanges(amqp::Channel channel);

// "subscribe:" followed by the identity, unchanged.
std::string subscribe_queue_name(std::string_view instance_identity);

// Declares the exchanges, the queue "subscribe:{identity}" (durable, auto-delete, not exclusive)
// and binds it to the six exchanges in order. Returns the queue name. Errors: the exchange
// declaration's own, "declare subscribe queue", "bind queue to exchange {name}".
boost::asio::awaitable<vostrel_common::Result<std::string>> ensure_subscribe_queue(
    amqp::Channel channel, std::string instance_identity);

}  // namespace exchange
}  // namespace vostrel_events
