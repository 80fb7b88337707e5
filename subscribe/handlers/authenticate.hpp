#pragma once
// Authentication of a subscription session: the credential of an AuthenticateRequest checked by
// the streaming authentication, the grant events:connect:* required, the user recorded on the
// connection and registered as live, and SubscribeSuccess answered.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "db/pool.hpp"
#include "models/auth.hpp"
#include "models/proto/messages.hpp"
#include "subscribe/connection/context.hpp"
#include "subscribe/connection/state.hpp"
#include "subscribe/context.hpp"
#include "subscribe/effects.hpp"

namespace vostrel_subscribe {

// The user's server-role grants, then community-role and owner grants, without repeats (first
// occurrence kept).
boost::asio::awaitable<vostrel_common::Result<std::vector<vostrel_models::auth::Permission>>>
resolve_subscribe_permissions(vostrel_db::PoolPtr pool, std::string user_ref);

// A refused credential or a failed lookup or registration is an error (the driver ends, nothing
// is answered); a user without events:connect:* is hung up with "permission.denied". A second
// authentication as another user first ends the previous user's live connection and clears the
// connection's subscriptions.
boost::asio::awaitable<vostrel_common::Result<ConnectionEffects>> handle_authenticate_request(
    const vostrel_models::proto::AuthenticateRequest& request, ConnectionContext& connection, ConnectionState& state,
    const SubscribeServerContext& server);

}  // namespace vostrel_subscribe
