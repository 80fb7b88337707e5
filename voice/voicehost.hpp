#pragma once
// The instance queue consumer: close requests for this instance's connections arrive on
// "voicehost:<instance id>" and each names a connection to hang up as a duplicate.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "events/close_request.hpp"
#include "voice/context.hpp"

namespace vostrel_voice {

// Starts the consumer task for the life of the process: consume runs one after the other, each on
// a new channel of the service's connection, 2 s apart after every end.
void spawn_voicehost_consumer(boost::asio::any_io_executor executor, std::shared_ptr<vostrel_events::amqp::Connection> connection,
                              std::shared_ptr<ConnectionRegistry> registry, std::string instance_id);

// One consume run; success when the broker ends the delivery stream.
boost::asio::awaitable<vostrel_common::Result<void>> run_until_disconnect(
    std::shared_ptr<ConnectionRegistry> registry, std::shared_ptr<vostrel_events::amqp::Connection> connection,
    std::string instance_id);

// What one message asks: the connection to close, if any.
using vostrel_events::parse_close_request;

}  // namespace vostrel_voice
