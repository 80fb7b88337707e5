#pragma once
// The database layer built from the configuration record: the pool from `database.url`, the
// bootstrap with `auth.server_domain` and `auth.bootstrap_password` (a secret, never logged).

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "config/vostrel_config.hpp"
#include "db/pool.hpp"

namespace vostrel_db {

std::expected<PoolPtr, PoolError> create_pool(const vostrel_config::VostrelConfig& config);

namespace default_data {
boost::asio::awaitable<void> bootstrap_default_data(PoolPtr pool, const vostrel_config::VostrelConfig& config);
}  // namespace default_data

}  // namespace vostrel_db
