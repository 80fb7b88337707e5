#pragma once
// Presence publication: a user's online (1) or offline (0) event on the presence exchange.

#include <cstdint>
#include <string>
#include <string_view>

#include "events/producer.hpp"

namespace vostrel_events::presence {

// The envelope whose payload is UserStatusChange{user {username, home_server}, status}. The
// envelope's texts may view into the arguments: keep them alive until it has been encoded.
proto::SubscribeServerEnvelope user_status_change_payload_from_parts(std::string_view username,
                                                                     std::string_view home_server,
                                                                     std::int32_t status);

// Publishes that event detached, like produce_user_status_event_detached with the header
// `user_ref` = `user_ref` (not checked against username and home server).
void publish_user_status_change(const ChannelEventsProducer& producer, std::string user_ref,
                                std::string username, std::string home_server, std::int32_t status);

}  // namespace vostrel_events::presence
