/*
 * Supplies the camera-specific parts of a media connection whose general flow lives in
 * vostrel_media: the join steps, the relay of packets and the camera switch. Client messages enter
 * at handle_message, which relays a VideoTxPacket to the session's members or passes a switch to
 * handle_camera. A switch changes camera_enabled in the connection state first and then runs
 * effects, among them the database write in apply_effect. The relay and restore_flags read that
 * same flag, so a switch made before the join is not lost.
 */
#include "video/handlers.hpp"

#include "common/log.hpp"
#include "db/live_user.hpp"
#include "db/video_session.hpp"
#include "media/join.hpp"
#include "models/channel.hpp"

namespace vostrel_video {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
using vostrel_common::Result;
using vostrel_models::auth::PermissionEntity;

namespace {

constexpr std::string_view kDatagramTarget = "vostrel_video::video::handlers::datagram";
constexpr std::string_view kEffectsTarget = VideoService::kLog.effects;

ConnectionEffects hangup_effects(std::string reason, std::uint32_t code = kCloseCode) {
  return vostrel_media::hangup_effects<VideoService>(std::move(reason), code);
}

asio::awaitable<Result<void>> apply_effects(ConnectionEffects effects, EffectTarget target) {
  return vostrel_media::apply_effects<VideoService>(std::move(effects), target);
}

// Join step that writes the flag from the connection state to the participant row. It covers a
// camera switched on before the join: handle_camera sets camera_enabled to true, apply_effect
// finds no participant and writes nothing, and this call later stores true.
asio::awaitable<std::expected<void, vostrel_db::LiveStoreError>> restore_flags(EffectTarget target,
                                                                              vostrel_common::Uuid session_id,
                                                                              std::string user_ref) {
  return vostrel_db::video_session::participant_set_camera_enabled(target.server.pool, session_id, std::move(user_ref),
                                                                   target.state.camera_enabled);
}

// The joining member is told of every other participant, whichever instance serves them.
asio::awaitable<Result<void>> tell_joined(EffectTarget target, vostrel_common::Uuid session_id,
                                          std::string session_text) {
  const std::string& id = target.context.connection_id;
  auto participants = co_await vostrel_db::video_session::list_participants(target.server.pool, session_id);
  if (!participants) co_return vostrel_common::fail(participants.error().text());
  ConnectionEffects others;
  for (const auto& p : *participants) {
    // The list is read from the database and may hold this connection's own row. The test is on
    // the connection, not the user, so another connection of the same user is still announced.
    if (p.connection_id == id) continue;
    others.push_back({ConnectionEffect::Send{
        VideoService::join_notice(p.connection_id, session_text, {p.username, p.home_server})}});
  }
  if (others.empty()) co_return Result<void>{};
  co_return co_await apply_effects(std::move(others), target);
}

}  // namespace

const vostrel_media::JoinSteps<VideoService> VideoService::kJoin{
    .auth_target = "vostrel_video::video::handlers::auth",
    .join_target = "vostrel_video::video::handlers::join",
    .permission = PermissionEntity::ChannelVideo,
    .permission_name = "channelVideo",
    .capability = vostrel_models::channels::ChannelCapabilities::Video,
    .live_kind = vostrel_db::live_user::LiveConnectionKind::Video,
    .restore_flags = restore_flags,
    .tell_joined = tell_joined};

Result<TxOutcome> handle_video_tx_packet(EffectTarget target, const proto::VideoTxPacket& packet) {
  auto& state = target.state;
  // Such a packet is dropped as handled, not as an error, so a frame still on its way when the
  // camera goes off does not end the connection.
  if (!state.camera_enabled || !state.session || packet.data.empty()) return TxOutcome::handled;
  const std::string& id = target.context.connection_id;
  auto members = state.session->members();
  const vostrel_media::RelayTexts texts{VideoService::kKind, VideoService::kLog.relay, state.session_id, id};
  return relay_packet<proto::VideoServerEnvelope, proto::VideoRxPacket>(state, packet, id, *members, texts,
                                                                       "encode video rx for fan-out");
}

// The flag is passed twice: inside SetCameraEnabled, the effect that apply_effect stores, and
// bare, as the value for the VideoSessionParticipantChanged message.
Result<ConnectionEffects> participant_camera_effects(const Uuid7& community_id, const Uuid7& channel_id,
                                                     std::string community_home_server, const ConnectionState& state,
                                                     bool enabled) {
  return vostrel_media::participant_changed_effects<VideoService, proto::VideoSessionParticipantChanged>(
      community_id, channel_id, std::move(community_home_server), state, SetCameraEnabled{enabled}, enabled);
}

namespace {

asio::awaitable<Result<void>> handle_camera(EffectTarget target, bool enabled) {
  // Set before anything can fail or suspend, because handle_video_tx_packet tests this flag: the
  // relay follows the switch at once, without waiting for the database. It keeps the new value
  // even when a later step fails.
  target.state.camera_enabled = enabled;
  auto effects = participant_camera_effects(target.context.community_id, target.context.channel_id,
                                            vostrel_media::event_home_server(target), target.state, enabled);
  if (!effects) co_return std::unexpected(effects.error());
  co_return co_await apply_effects(std::move(*effects), target);
}

}  // namespace

// Whatever is not a VideoTxPacket is taken for a camera switch, and whatever is not VideoCameraOn
// for off. Callers must therefore pass no other payload, and a new message type needs its own
// branch ahead of the switch.
asio::awaitable<Result<void>> VideoService::handle_message(const ClientEnvelope& envelope, EffectTarget target) {
  if (const auto* tx = std::get_if<proto::VideoTxPacket>(&envelope.payload)) {
    auto relayed = handle_video_tx_packet(target, *tx);
    if (!relayed) co_return std::unexpected(relayed.error());
    if (*relayed == TxOutcome::hang_up) co_return co_await apply_effects(hangup_effects("video.frame_limit_exceeded"), target);
    co_return Result<void>{};
  }
  const bool on = std::holds_alternative<proto::VideoCameraOn>(envelope.payload);
  vostrel_common::log::info(kDatagramTarget, on ? "camera on" : "camera off",
                            {{"connection_id", target.context.connection_id}});
  co_return co_await handle_camera(target, on);
}

asio::awaitable<Result<void>> VideoService::apply_effect(const SetCameraEnabled& effect, EffectTarget target) {
  auto participant = target.context.participant_cell->get();
  // No participant yet means no row to update; restore_flags brings the flag over at the join.
  if (!participant) co_return Result<void>{};
  const std::string& id = target.context.connection_id;
  const std::string session = participant->session_id.to_hyphenated();
  auto updated = co_await vostrel_db::video_session::participant_set_camera_enabled(
      target.server.pool, participant->session_id, participant->user_ref, effect.enabled);
  if (updated) co_return Result<void>{};
  // A row that is already gone leaves nothing to update, so this is logged and counts as success;
  // any other store error is returned to the caller.
  if (updated.error().is(vostrel_db::LiveStoreErrorKind::SessionNotFound) ||
      updated.error().is(vostrel_db::LiveStoreErrorKind::ParticipantNotFound)) {
    vostrel_common::log::info(kEffectsTarget, "live video camera flag update mismatch",
                              {{"session_id", session},
                               {"connection_id", id},
                               {"user_ref", participant->user_ref},
                               {"e", updated.error().text()}});
    co_return Result<void>{};
  }
  vostrel_common::log::error(kEffectsTarget, "participant_set_camera_enabled failed: " + updated.error().text(),
                             {{"session_id", session}, {"connection_id", id}, {"user_ref", participant->user_ref}});
  co_return vostrel_common::fail("participant_set_camera_enabled failed: " + updated.error().text());
}

}  // namespace vostrel_video
