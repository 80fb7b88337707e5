#pragma once
// The DPoP road of the authentication layer: verifies a DPoP-bound token and its proof for one
// request and returns the token's user. Internal to auth_middleware.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "auth/dpop.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "models/account.hpp"
#include "net/rest/error.hpp"

namespace vostrel_api::auth_middleware {

// The proof-identifier set's lock is held only around the synchronous proof check. Refusals:
// 401 "Invalid or expired DPoP access token." (a failed check logged at DEBUG), 500 for a
// database failure or a trusted peer without default role (logged at ERROR).
boost::asio::awaitable<vostrel_net::rest::Outcome<vostrel_models::auth::User>> dpop_user(
    vostrel_db::PoolPtr pool, std::shared_ptr<const vostrel_config::VostrelConfig> config,
    std::shared_ptr<vostrel_auth::dpop::SharedReplaySet> proof_ids, std::string method, std::string uri,
    std::string token, std::string proof);

}  // namespace vostrel_api::auth_middleware
