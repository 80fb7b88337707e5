/*
 * Decides whether a client may act on a channel and, after the join, records its connection. The
 * first coroutine turns the credential into a user, loads that user's grants and tests one
 * permission; the second stores the connection and announces the user when that brings them
 * online. The user and the reference text produced by the first are what the second expects as
 * arguments.
 */
#include "media/admission.hpp"

#include <fmt/format.h>

#include "auth/rbac.hpp"
#include "auth/streaming_credential.hpp"
#include "db/caller_grants.hpp"
#include "db/federated_dpop_auth.hpp"
#include "events/presence.hpp"

namespace vostrel_media {

// The reference and string_view arguments are not copied into the coroutine, so the caller must
// keep them alive until it finishes.
boost::asio::awaitable<vostrel_common::Result<ChannelAdmission>> check_channel_permission(
    const ServiceContext& server, const vostrel_models::proto::AuthenticateRequest& request,
    std::string session_uri, Uuid7 community_id, Uuid7 channel_id, vostrel_models::auth::PermissionEntity entity,
    std::string_view action) {
  auto user = co_await vostrel_db::federated_dpop_auth::resolve_streaming_authenticate_request(
      server.pool, server.config.auth, vostrel_auth::streaming_auth::credential_of(request), std::move(session_uri),
      server.replay_set.get());
  if (!user) co_return vostrel_common::fail(user.error().text());
  std::string user_ref = user->user_ref().to_at_string();
  auto grants = co_await vostrel_db::caller_grants::load_grants(server.pool, user_ref);
  if (!grants) co_return vostrel_common::fail(grants.error().text());
  const auto permissions = vostrel_auth::rbac::dedupe_permissions(std::move(*grants));
  // A missing permission is not an error: the result succeeds with permitted false, and the caller
  // has to test that flag.
  const bool permitted =
      vostrel_auth::rbac::channel_family_permission_satisfied_ids(entity, action, community_id, channel_id, permissions);
  co_return ChannelAdmission{std::move(*user), std::move(user_ref), permitted};
}

boost::asio::awaitable<bool> register_joined_connection(
    const ServiceContext& server, const vostrel_models::auth::User& user, const std::string& user_ref,
    const std::string& connection_id, vostrel_db::live_user::LiveConnectionKind live_kind,
    vostrel_common::Uuid session_id, std::string_view join_target, std::string_view kind) {
  auto live = co_await vostrel_db::live_user::register_live_connection(
      server.pool, user_ref, user.username, user.home_server, connection_id, live_kind, session_id);
  // A failed registration is logged and reported as false, and no status change is published.
  if (!live) {
    vostrel_common::log::error(join_target, fmt::format("register_live_connection after {} join", kind),
                               {{"connection_id", connection_id}, {"error", live.error().text()}});
    co_return false;
  }
  // Only a transition to Online is published; any other successful registration returns true
  // without an event.
  if (live->transition == vostrel_db::live_user::PresenceTransition::Online) {
    vostrel_events::presence::publish_user_status_change(server.producer, user_ref, user.username,
                                                         user.home_server, 1);
  }
  co_return true;
}

}  // namespace vostrel_media
