#pragma once
// The instance queue consumer of a media service: close requests for this instance's connections
// arrive on "<host>:<instance id>" (e.g. "voicehost:a1") and each names a connection to hang up as
// a duplicate. A request that is not a JSON object of strings is acknowledged and dropped.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "events/amqp.hpp"
#include "media/connection_registry.hpp"

namespace vostrel_media {

struct HostQueue {
  std::string host;  // "voicehost", "videohost"
  std::string instance_id;
  std::string log_target;  // the service's module for the consumer's lines
  std::string name() const { return host + ":" + instance_id; }
};

// Starts the consumer task for the life of the process: consume runs one after the other, each on
// a new channel of the service's connection (reopened first when it was lost), 2 s apart after
// every end.
void spawn_host_queue_consumer(boost::asio::any_io_executor executor,
                               std::shared_ptr<vostrel_events::amqp::Connection> connection,
                               std::shared_ptr<ConnectionRegistry> registry, HostQueue queue);

// Whether the instance behind the queue `name` still consumes it: the consumer of an instance that
// died went with its broker connection. When the broker cannot tell, the instance counts as alive.
boost::asio::awaitable<bool> instance_alive(std::shared_ptr<vostrel_events::amqp::Connection> connection,
                                            std::string name);

// One consume run; success when the broker ends the delivery stream.
boost::asio::awaitable<vostrel_common::Result<void>> run_until_disconnect(
    std::shared_ptr<ConnectionRegistry> registry, std::shared_ptr<vostrel_events::amqp::Connection> connection,
    HostQueue queue);

}  // namespace vostrel_media
