#pragma once
// The REST API service as one value: from_config performs the whole start-up against the
// platform (signing keys, schema migration, pool, purge producer and task, default data, object
// storage); run serves HTTPS on an address until the process ends. The value is only moved.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "storage/object_storage.hpp"
#include "common/error_chain.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"

namespace vostrel_api::server {

// Spawns the expiry purge task (api/expiry_purge.hpp) on `executor`, detached: it runs until the
// process ends, as the API service has no graceful shutdown. It receives the pool and the only
// copy of the purge producer; the sessions it closes are announced as `server_domain`'s.
void start_purge_task(boost::asio::any_io_executor executor, vostrel_db::PoolPtr pool,
                      vostrel_events::ChannelEventsProducer producer, std::string server_domain);

class ApiServer {
 public:
  ApiServer(ApiServer&&) noexcept = default;
  ApiServer& operator=(ApiServer&&) noexcept = default;

  // Start-up failures: "invalid auth signing key configuration: {}", "postgres migrations
  // failed: {}", "postgres pool unavailable: {}", the broker error under "events producer for
  // purge", "object storage unavailable: {}". Bootstrap failures are logged and passed over.
  static boost::asio::awaitable<vostrel_common::Result<ApiServer>> from_config(vostrel_config::VostrelConfig config);

  // Reads the TLS files ("read TLS private key", "read TLS certificate"), connects the REST
  // producer ("event producer unavailable"), binds and configures TLS ("HTTP server"), then
  // serves; does not return while serving. `on_listening`, when given, is called with the port
  // the listener was bound to (the one the system chose for port 0) before the first accept.
  static boost::asio::awaitable<vostrel_common::Result<void>> run(
      ApiServer server, std::string bind, std::function<void(std::uint16_t port)> on_listening = {});

 private:
  ApiServer(vostrel_config::VostrelConfig config, vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage)
      : config_(std::move(config)), pool_(std::move(pool)), object_storage_(std::move(storage)) {}

  vostrel_config::VostrelConfig config_;
  vostrel_db::PoolPtr pool_;
  vostrel_storage::ObjectStorage object_storage_;
};

}  // namespace vostrel_api::server
