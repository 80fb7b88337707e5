#pragma once
// The subscription service's use of the live-connection store: its connections are registered
// with the kind "subscribe" and no media session.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"

namespace vostrel_subscribe::live {

struct PresenceChange {
  enum class Status { online, offline, unchanged };
  Status status = Status::unchanged;
  std::string user_ref;  // "username@home_server"
  std::string username;
  std::string home_server;
};

boost::asio::awaitable<vostrel_common::Result<PresenceChange>> register_connection(
    vostrel_db::PoolPtr pool, std::string user_ref, std::string username, std::string home_server,
    std::string connection_id);
// Whether the user's live row still held the connection (and was refreshed).
boost::asio::awaitable<vostrel_common::Result<bool>> refresh_connection(vostrel_db::PoolPtr pool,
                                                                        std::string user_ref,
                                                                        std::string connection_id);
boost::asio::awaitable<vostrel_common::Result<PresenceChange>> unregister_connection(vostrel_db::PoolPtr pool,
                                                                                     std::string user_ref,
                                                                                     std::string connection_id);

// Publishes the user's status (1 online, 0 offline) when the change says so; does nothing for
// an unchanged presence.
void publish_presence(const vostrel_events::ChannelEventsProducer& producer, const PresenceChange& change);

}  // namespace vostrel_subscribe::live
