#pragma once
// The API service's expiry purge: one task per process, a pass at once and then one every
// 10 s on a fixed grid (a pass that overruns is followed at once by the passes that fell due).
// A pass purges the expired voice, video and screenshare live rows, announcing every purged
// user offline and every purged session closed (its community as `server_domain`'s) once the
// deletions have committed, then the expired join records. No failure
// ends the loop; each is logged at WARN under vostrel_api::server.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "events/producer.hpp"

namespace vostrel_api::server {

// One pass: the three live steps, then the recruitment step, each whatever the others did.
boost::asio::awaitable<void> run_expiry_purge_pass(vostrel_db::PoolPtr pool,
                                                   vostrel_events::ChannelEventsProducer producer,
                                                   std::string server_domain);

// The task body; never returns.
boost::asio::awaitable<void> run_expiry_purge(vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer,
                                              std::string server_domain);

}  // namespace vostrel_api::server
