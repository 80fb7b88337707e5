/*
 * Unpacks the configuration record and passes its single fields on to the overloads that take
 * plain values, adding no checks of its own.
 */
#include "db/from_config.hpp"

#include "db/default_data.hpp"

namespace vostrel_db {

std::expected<PoolPtr, PoolError> create_pool(const vostrel_config::VostrelConfig& config) {
  return create_pool(config.database.url);
}

namespace default_data {
boost::asio::awaitable<void> bootstrap_default_data(PoolPtr pool, const vostrel_config::VostrelConfig& config) {
  co_await bootstrap_default_data(std::move(pool), config.auth.server_domain, config.auth.bootstrap_password);
}
}  // namespace default_data

}  // namespace vostrel_db
