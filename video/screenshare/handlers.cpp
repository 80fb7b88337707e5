/*
 * Takes a screenshare connection from its authenticate request to the relay of its frames.
 * Authentication checks the channel permission, then the join writes the database records before
 * it touches this process's viewer registry. Channel events, the closing of the user's previous
 * connection and the success answer follow in that order, and the connection is marked
 * authenticated last. Later messages reach the relay, which finds the session again in the viewer
 * registry the join filled. Refusals are carried out as hang-ups, while other failures go back to
 * the caller as errors.
 */
#include "video/screenshare/handlers.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/channel.hpp"
#include "db/live_user.hpp"
#include "db/screenshare_session.hpp"
#include "events/media_refs.hpp"
#include "media/admission.hpp"
#include "media/join.hpp"
#include "models/channel.hpp"

namespace vostrel_video::screenshare {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace media = vostrel_events::media;
namespace store = vostrel_db::screenshare_session;
using vostrel_common::Result;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::auth::User;

namespace {

constexpr std::string_view kAuthTarget = "vostrel_video::screenshare::handlers::auth";
constexpr std::string_view kJoinTarget = "vostrel_video::screenshare::handlers::join";

// Both success answers carry this one value, so broadcaster and viewers are told the same codec
// settings.
const proto::ScreenshareCodec kCodec{"vp09.00.41.08", 30, 1280, 720};

// Keeps the detailed error in the server's log, under the name of the failed step, and hands back
// one general reason, so the text of a database error doesn't reach the client.
ScreenshareRejected join_failed(std::string_view step, const std::string& connection_id, std::string error) {
  vostrel_common::log::error(kJoinTarget, step, {{"connection_id", connection_id}, {"error", std::move(error)}});
  return ScreenshareRejected{"screenshare.join_failed"};
}

}  // namespace

std::optional<proto::UserRef> user_ref_to_proto(std::string_view user_ref) {
  const auto at = user_ref.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return proto::UserRef{std::string(user_ref.substr(0, at)), std::string(user_ref.substr(at + 1))};
}

// Works from the shared records inwards: channel checks, the broadcast's record, the participant's
// record, the live registration, and last what this process holds. A step that refuses gives
// ScreenshareRejected, which the caller turns into a hang-up with that reason.
asio::awaitable<Result<ScreenshareJoinOutcome>> try_screenshare_join(EffectTarget target, const User& user) {
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  // Null for a broadcaster, so view may be dereferenced only where broadcaster is false.
  const auto* view = std::get_if<ScreenshareViewPath>(&target.state.path);
  const bool broadcaster = view == nullptr;

  // Two layers to test: the outer result fails when the lookup itself failed, which is an error,
  // while an empty inner value means there is no such channel, which is a refusal.
  auto channel = co_await vostrel_db::channel::get_channel_by_id(server.pool, context.community_id, context.channel_id);
  if (!channel) co_return vostrel_common::fail(channel.error().text());
  if (!*channel) co_return ScreenshareRejected{"channel.not_found"};
  // A reason comes back only when the channel's capabilities rule out screensharing; its text is
  // passed on as the close reason.
  if (auto reason = vostrel_models::channels::channel_capability_close_reason(
          (*channel)->capabilities, vostrel_models::channels::ChannelCapabilities::Screenshare)) {
    co_return ScreenshareRejected{std::string(*reason)};
  }
  const std::string user_ref = user.user_ref().to_at_string();

  store::ScreenshareSession session;
  bool created = false;
  bool replaced_expired = false;
  // Only a broadcaster can start a broadcast. A viewer has to find an existing one by channel and
  // by the user named in its path, and created and replaced_expired stay false for it.
  if (broadcaster) {
    auto started = co_await store::create_or_get_broadcast_session(server.pool, context.community_id,
                                                                   context.channel_id, user_ref, *server.instance_id, id);
    if (!started) co_return join_failed("create_or_get_broadcast_session", id, started.error().text());
    session = std::move(started->session);
    created = started->created;
    replaced_expired = started->replaced_expired;
  } else {
    auto broadcast = co_await store::get_broadcast(server.pool, context.channel_id, view->user_ref);
    if (!broadcast) co_return join_failed("get_broadcast", id, broadcast.error().text());
    session = store::ScreenshareSession{broadcast->session_id, context.community_id, context.channel_id,
                                        broadcast->user_ref, "", broadcast->connection_id};
  }

  // Read once, so the participant's join time and the expiry worked out from it start from the
  // same instant.
  const auto now = vostrel_common::now_utc();
  store::ScreenshareParticipant participant{
      user_ref, session.session_id, user.username, user.home_server, now, id,
      broadcaster ? store::ScreenshareRole::Broadcaster : store::ScreenshareRole::Viewer};
  auto added = co_await store::participant_add(server.pool, session, participant,
                                               vostrel_db::live_user::ttl_expires_on(now), *server.instance_id);
  if (!added) co_return join_failed("screenshare participant_add", id, added.error().text());

  // A false result ends the join here, before anything is put in the viewer registry.
  const bool live = co_await vostrel_media::register_joined_connection(
      server, user, user_ref, id, vostrel_db::live_user::LiveConnectionKind::Screenshare, session.session_id,
      kJoinTarget, ScreenshareService::kKind);
  if (!live) co_return ScreenshareRejected{"screenshare.join_failed"};

  const std::string session_text = session.session_id.to_hyphenated();
  ScreenshareParticipantContext joined{user_ref,
                                       user.username,
                                       user.home_server,
                                       server.config.auth.server_domain,
                                       broadcaster ? user_ref : view->user_ref,
                                       session.session_id,
                                       context.community_id,
                                       context.channel_id,
                                       broadcaster};
  // This has to come before the registry and the guard: on an error the function returns without
  // touching either, whereas emplace below would destroy a guard already in place. The context is
  // passed unmoved because the guard takes it afterwards.
  auto held = vostrel_media::hold_joined(target, session_text, joined);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // A broadcaster writes its connection id into the session's entry, replacing the id of a
  // connection it takes over from. A viewer is added with its registered member data, or with a
  // default member if the registry has none; join_viewer fills in the connection id either way.
  if (broadcaster) {
    server.screenshare_viewers->ensure_session(session_text, id);
  } else {
    server.screenshare_viewers->join_viewer(session_text, id,
                                            server.registry->member(id).value_or(vostrel_common::MediaMember{}));
  }
  // There is no co_await between the registry entry and this guard, so the coroutine can't be
  // suspended while an entry exists that no guard will release. This is also the last use of
  // joined, which is moved from here.
  target.state.viewer_registry_guard.emplace(id, std::move(joined), server.screenshare_viewers, server.registry);
  co_return ScreenshareJoined{created,
                              replaced_expired,
                              !broadcaster,
                              session.session_id,
                              session.broadcaster_user_ref,
                              user.username,
                              user.home_server,
                              std::move(*added)};
}

// Each step runs only if the one before it succeeded, and the success answer comes after all the
// work that can fail, so a client isn't told it has started or joined when an earlier step
// returned an error.
asio::awaitable<Result<void>> handle_screenshare_authenticate(const proto::AuthenticateRequest& request,
                                                              EffectTarget target) {
  const auto& path = target.state.path;
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  vostrel_common::log::info(kAuthTarget, "screenshare authentication request", {{"connection_id", id}});
  // Broadcasting and viewing need the same permission entity; the path only chooses which action
  // on it is checked.
  const bool broadcast_path = std::holds_alternative<ScreenshareBroadcastPath>(path);
  auto admission = co_await vostrel_media::check_channel_permission(server, request, context.session_uri,
                                                                    context.community_id, context.channel_id,
                                                                    PermissionEntity::ChannelScreenshare,
                                                                    broadcast_path ? "broadcast" : "view");
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  const auto& user = admission->user;
  const std::string& user_text = admission->user_ref;
  // A missing permission isn't an error of the admission check: it is logged and becomes a hang-up
  // with its own close code, whereas the refused join below passes only a reason.
  if (!admission->permitted) {
    vostrel_common::log::warn(kAuthTarget, "screenshare auth denied: missing permission",
                              {{"connection_id", id}, {"user_ref", user_text}});
    co_return co_await vostrel_media::apply_effects<ScreenshareService>(
        vostrel_media::hangup_effects<ScreenshareService>("permission.denied", kPermissionDeniedCode), target);
  }

  auto outcome = co_await try_screenshare_join(target, user);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (auto* rejected = std::get_if<ScreenshareRejected>(&*outcome)) {
    co_return co_await vostrel_media::apply_effects<ScreenshareService>(
        vostrel_media::hangup_effects<ScreenshareService>(std::move(rejected->reason)), target);
  }
  auto& joined = std::get<ScreenshareJoined>(*outcome);
  const std::string community = context.community_id.to_base62();
  const std::string channel = context.channel_id.to_base62();
  const std::string& domain = server.config.auth.server_domain;

  ScreenshareEffects events;
  // The end of the expired broadcast is queued ahead of the new one's start, so the events are
  // handed over in the order in which things happened.
  if (joined.replaced_expired) {
    proto::SubscribeServerEnvelope ended;
    ended.payload = proto::ScreenshareSessionClosed{media::timestamp_text(), media::community_ref(domain, context.community_id),
                                                    media::channel_ref(context.channel_id),
                                                    user_ref_to_proto(joined.broadcaster_user_ref)};
    events.push_back({ScreenshareEffect::PublishChannelEvent{community, channel, std::move(ended)}});
  }
  // A broadcaster that replaced an expired broadcast queues two events, closed and then created. A
  // viewer queues one, its join. A broadcaster that took over its still live broadcast has both
  // flags false and queues none, so subscribers don't see a second start; the list applied below
  // is then empty.
  if (joined.is_viewer || joined.created) {
    proto::SubscribeServerEnvelope event;
    if (joined.is_viewer) {
      event.payload = proto::ScreenshareSessionViewerJoin{
          media::timestamp_text(), media::community_ref(domain, context.community_id),
          media::channel_ref(context.channel_id), user_ref_to_proto(joined.broadcaster_user_ref),
          proto::UserRef{joined.username, joined.home_server}};
    } else {
      event.payload = proto::ScreenshareSessionCreated{media::timestamp_text(),
                                                       media::community_ref(domain, context.community_id),
                                                       media::channel_ref(context.channel_id),
                                                       user_ref_to_proto(joined.broadcaster_user_ref)};
    }
    events.push_back({ScreenshareEffect::PublishChannelEvent{community, channel, std::move(event)}});
  }
  auto published = co_await vostrel_media::apply_effects<ScreenshareService>(std::move(events), target);
  if (!published) co_return published;

  const std::string session_text = joined.session_id.to_hyphenated();
  // previous_connection is what participant_add returned for this user. The older connection is
  // dealt with before the answer goes out, and a failure here returns without one.
  auto closed = co_await vostrel_media::close_previous_connection<ScreenshareService>(
      target, joined.previous_connection, session_text, kAuthTarget, &store::publish_close_connection);
  if (!closed) co_return closed;

  proto::ScreenshareServerEnvelope success;
  // The viewer's answer also names the broadcaster, taken from the path the viewer asked for and
  // not from the broadcast's record.
  if (target.state.is_broadcaster()) {
    success.payload = proto::ScreenshareSessionStartSuccess{media::timestamp_text(), id, session_text, kCodec};
  } else {
    success.payload = proto::ScreenshareSessionJoinSuccess{media::timestamp_text(), id, session_text, kCodec,
                                                           std::get<ScreenshareViewPath>(path).user_ref};
  }
  ScreenshareEffects answer;
  answer.push_back({ScreenshareEffect::Send{std::move(success)}});
  auto sent = co_await vostrel_media::apply_effects<ScreenshareService>(std::move(answer), target);
  if (!sent) co_return sent;
  // Set only after the answer was applied without error. The hang-up branches above can also
  // return success, so a caller can't take a successful result to mean that the connection is
  // authenticated.
  target.state.authenticated = true;
  target.state.user_ref = proto::UserRef{user.username, user.home_server};
  vostrel_common::log::info(kAuthTarget, "screenshare authenticated", {{"connection_id", id}});
  co_return Result<void>{};
}

// Packets that can't be relayed are dropped as handled and the connection stays open. The role is
// tested first, then the session and its current owner, so a viewer's packet costs no registry
// lookup.
Result<TxOutcome> handle_screenshare_tx_packet(EffectTarget target, const proto::ScreenshareTxPacket& packet) {
  auto& state = target.state;
  const std::string& id = target.context.connection_id;
  if (!state.is_broadcaster()) return TxOutcome::handled;
  // Null once the session's entry has been erased, for instance by end_broadcast; frames still
  // arriving after that are dropped.
  auto session = target.server.screenshare_viewers->find(state.session_id);
  if (!session) return TxOutcome::handled;
  // A broadcaster whose broadcast a newer connection took over here is no longer relayed.
  if (session->broadcaster_connection_id() != id) return TxOutcome::handled;
  if (packet.data.empty()) return TxOutcome::handled;
  auto viewers = session->viewers();
  const vostrel_media::RelayTexts texts{ScreenshareService::kKind, ScreenshareService::kLog.relay, state.session_id, id};
  return relay_packet<proto::ScreenshareServerEnvelope, proto::ScreenshareRxPacket>(
      state, packet, id, *viewers, texts, "encode screenshare rx for fan-out");
}

asio::awaitable<Result<void>> ScreenshareService::handle_authenticate_request(const proto::AuthenticateRequest& request,
                                                                            Target target) {
  return handle_screenshare_authenticate(request, target);
}

// Payloads other than a frame packet are ignored with success. The relay's hang_up outcome is
// turned into an actual hang-up here, because handle_screenshare_tx_packet isn't a coroutine and
// can't await the effects. packet points into envelope and is used only before the first co_await.
asio::awaitable<Result<void>> ScreenshareService::handle_message(const ClientEnvelope& envelope, Target target) {
  const auto* packet = std::get_if<proto::ScreenshareTxPacket>(&envelope.payload);
  if (!packet) co_return Result<void>{};
  auto relayed = handle_screenshare_tx_packet(target, *packet);
  if (!relayed) co_return std::unexpected(relayed.error());
  if (*relayed == TxOutcome::hang_up) {
    co_return co_await vostrel_media::apply_effects<ScreenshareService>(
        vostrel_media::hangup_effects<ScreenshareService>("screenshare.frame_limit_exceeded"), target);
  }
  co_return Result<void>{};
}

}  // namespace vostrel_video::screenshare
