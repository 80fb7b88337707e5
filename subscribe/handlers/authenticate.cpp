/*
 * Turns an AuthenticateRequest into the user, permissions and live presence of a connection, and
 * returns the answer as effects. The checks come first (credential, grants, then the right to
 * connect), and the connection state stays unchanged until they have passed. After that a
 * different previous user is cleared away, the new one is recorded in the state, the shared user
 * cell and the registry, and the live connection is registered and published. The permission
 * lookup is separate because subscribe requests use it too, to refresh the stored grants.
 */
#include "subscribe/handlers/authenticate.hpp"

#include <fmt/format.h>

#include "auth/rbac.hpp"
#include "auth/streaming_credential.hpp"
#include "common/log.hpp"
#include "db/community_role.hpp"
#include "db/federated_dpop_auth.hpp"
#include "db/server_role.hpp"
#include "subscribe/live.hpp"

namespace vostrel_subscribe {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace streaming_auth = vostrel_auth::streaming_auth;
using vostrel_common::ErrorChain;
using vostrel_common::Result;
using vostrel_models::auth::Permission;
using vostrel_models::auth::PermissionEntity;

namespace {

constexpr std::string_view kAuthenticateTarget = "vostrel_subscribe::handlers::authenticate";

// Another user authenticated on this connection: the previous one's live connection ends with
// its presence change, and nothing subscribed for that user may reach the new one.
asio::awaitable<void> leave_previous_user(ConnectionContext& connection, ConnectionState& state) {
  (void)connection.registry->set_subscriptions(connection.connection_id, {});
  // Awaited rather than spawned, so the old user's entry is dealt with before the new user is
  // registered under the same connection id.
  co_await clean_up_live_connection(connection.pool, connection.producer, *state.user_ref_text,
                                    connection.connection_id);
}

}  // namespace

asio::awaitable<Result<std::vector<Permission>>> resolve_subscribe_permissions(vostrel_db::PoolPtr pool,
                                                                               std::string user_ref) {
  auto server = co_await vostrel_db::server_role::list_effective_server_permissions(pool, user_ref);
  if (!server) co_return vostrel_common::fail(server.error().text());
  auto community = co_await vostrel_db::community_role::list_effective_community_permissions(pool, user_ref);
  if (!community) co_return vostrel_common::fail(community.error().text());
  server->insert(server->end(), std::make_move_iterator(community->begin()), std::make_move_iterator(community->end()));
  co_return vostrel_auth::rbac::dedupe_permissions(std::move(*server));
}

asio::awaitable<Result<ConnectionEffects>> handle_authenticate_request(const proto::AuthenticateRequest& request,
                                                                       ConnectionContext& connection,
                                                                       ConnectionState& state,
                                                                       const SubscribeServerContext& server) {
  const std::string& id = connection.connection_id;
  vostrel_common::log::info(kAuthenticateTarget, "Received authentication request", {{"connection_id", id}});

  auto user = co_await vostrel_db::federated_dpop_auth::resolve_streaming_authenticate_request(
      connection.pool, server.config.auth, streaming_auth::credential_of(request), connection.session_uri, server.replay_set.get());
  if (!user) co_return vostrel_common::fail(user.error().text());
  const auto user_ref = user->user_ref();
  std::string user_text = user_ref.to_at_string();

  auto permissions = co_await resolve_subscribe_permissions(connection.pool, user_text);
  if (!permissions) co_return std::unexpected(permissions.error());

  // Returned as an effect because an error would end the driver without telling the client why.
  // The user cell is still untouched here, so if an earlier user was authenticated on this
  // connection, the guard cleans up for that user after the close.
  if (!vostrel_auth::rbac::permission_satisfied(PermissionEntity::Events, "connect", "*", *permissions)) {
    vostrel_common::log::warn(kAuthenticateTarget,
                              "subscription connect denied: missing events:connect:* permission",
                              {{"connection_id", id}, {"user_ref", user_text}});
    ConnectionEffects effects;
    effects.push_back({ConnectionEffect::HangupAndClose{"permission.denied", kCloseCode}});
    co_return effects;
  }

  // Must run before the assignments below, since leave_previous_user takes the old user from
  // `state`. The same user authenticating again skips it and keeps the subscriptions already
  // installed.
  if (state.user_ref_text && *state.user_ref_text != user_text) co_await leave_previous_user(connection, state);

  state.permissions = std::move(*permissions);
  state.user_ref_text = user_text;
  state.username = user_ref.username;
  state.home_server = user_ref.home_server;
  state.authenticated = true;
  // ConnectionGuard reads this cell when the session ends. It is set before the registration
  // below, so a connection that ends during that wait, or because the registration failed, is
  // still unregistered.
  connection.authenticated_user->set(user_text);
  connection.registry->set_authenticated_user_ref(id, user_text);

  auto change = co_await vostrel_subscribe::live::register_connection(connection.pool, user_text, user_ref.username,
                                                                      user_ref.home_server, id);
  if (!change) co_return std::unexpected(change.error());
  live::publish_presence(connection.producer, *change);

  vostrel_common::log::info(kAuthenticateTarget,
                            fmt::format("Authenticated subscription request for {}", user_text),
                            {{"connection_id", id}});
  // Built after the registration succeeded, so a client that reads SubscribeSuccess is already
  // recorded as live.
  proto::SubscribeServerEnvelope answer;
  answer.payload = proto::SubscribeSuccess{answer_timestamp(), id};
  ConnectionEffects effects;
  effects.push_back({ConnectionEffect::Send{std::move(answer)}});
  co_return effects;
}

}  // namespace vostrel_subscribe
