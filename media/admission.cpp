#include "media/admission.hpp"

#include "auth/rbac.hpp"
#include "auth/streaming_credential.hpp"
#include "db/caller_grants.hpp"
#include "db/federated_dpop_auth.hpp"

namespace vostrel_media {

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
  const bool permitted =
      vostrel_auth::rbac::channel_family_permission_satisfied_ids(entity, action, community_id, channel_id, permissions);
  co_return ChannelAdmission{std::move(*user), std::move(user_ref), permitted};
}

}  // namespace vostrel_media
