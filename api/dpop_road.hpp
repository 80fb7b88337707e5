#pragma once
// The DPoP road of the authentication layer: verifies a DPoP-bound token and its proof for one
// request and returns the caller's context. Internal to auth_middleware.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "api/auth_context.hpp"
#include "auth/dpop.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "models/account.hpp"
#include "net/rest/error.hpp"

namespace vostrel_api::auth_middleware {

// The proof-identifier set's lock is held only around the synchronous proof check. Refusals:
// 401 "Invalid or expired DPoP access token." (a failed check logged at DEBUG), 500 for a
// database failure or a trusted peer without default role (logged at ERROR), 503 when the
// database cannot serve now. A local user and its grants come in one statement.
boost::asio::awaitable<vostrel_net::rest::Outcome<AuthenticatedContext>> dpop_context(
    vostrel_db::PoolPtr pool, std::shared_ptr<const vostrel_config::VostrelConfig> config,
    std::shared_ptr<vostrel_auth::dpop::SharedReplaySet> proof_ids, std::string method, std::string uri,
    std::string token, std::string proof);

}  // namespace vostrel_api::auth_middleware
