#pragma once
// The first step of every media service's admission: the client's credential resolved to a user
// (a DPoP proof checked against the session's URI and the service's replay set) and whether the
// user's merged grants (server roles, then community roles and owned communities, repeats
// removed) hold one permission on the session's channel. Then, once joined, the connection
// recorded among the user's live connections.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "common/uuid.hpp"
#include "db/live_user.hpp"
#include "media/context.hpp"
#include "models/account.hpp"
#include "models/auth.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_media {

struct ChannelAdmission {
  vostrel_models::auth::User user;
  std::string user_ref;  // "username@home_server"
  bool permitted = false;
};

// An error when the credential cannot be resolved or the grants cannot be read.
boost::asio::awaitable<vostrel_common::Result<ChannelAdmission>> check_channel_permission(
    const ServiceContext& server, const vostrel_models::proto::AuthenticateRequest& request,
    std::string session_uri, Uuid7 community_id, Uuid7 channel_id, vostrel_models::auth::PermissionEntity entity,
    std::string_view action);

// The joined connection among the user's live connections, the user's coming online announced.
// False when it could not be recorded, logged under `join_target` as a failure of the `kind` join.
boost::asio::awaitable<bool> register_joined_connection(
    const ServiceContext& server, const vostrel_models::auth::User& user, const std::string& user_ref,
    const std::string& connection_id, vostrel_db::live_user::LiveConnectionKind live_kind,
    vostrel_common::Uuid session_id, std::string_view join_target, std::string_view kind);

}  // namespace vostrel_media
