#include "video/handlers.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/channel.hpp"
#include "db/live_user.hpp"
#include "db/video_session.hpp"
#include "media/admission.hpp"
#include "media/guard.hpp"
#include "events/media_refs.hpp"
#include "events/presence.hpp"
#include "models/channel.hpp"

namespace vostrel_video {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace media = vostrel_events::media;
using vostrel_common::Result;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::auth::User;

namespace {

constexpr std::string_view kAuthTarget = "vostrel_video::video::handlers::auth";
constexpr std::string_view kJoinTarget = "vostrel_video::video::handlers::join";
constexpr std::string_view kTxTarget = "vostrel_video::video::handlers::tx";
constexpr std::string_view kDatagramTarget = "vostrel_video::video::handlers::datagram";
constexpr std::string_view kEffectsTarget = "vostrel_video::video::effects";

ConnectionEffects hangup_effects(std::string reason, std::uint32_t code = kCloseCode) {
  return vostrel_media::hangup_effects<VideoService>(std::move(reason), code);
}

asio::awaitable<Result<void>> apply_effects(ConnectionEffects effects, EffectTarget target) {
  return vostrel_media::apply_effects<VideoService>(std::move(effects), target);
}

struct Admitted {
  bool created = false;
  vostrel_common::Uuid session_id;
  vostrel_db::live_session::ParticipantJoin previous;
};
struct Refused {
  std::string reason;
};
using Admission = std::variant<Admitted, Refused>;

asio::awaitable<Result<Admission>> try_video_session_join(EffectTarget target, const User& user) {
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  auto channel = co_await vostrel_db::channel::get_channel_by_id(server.pool, context.community_id, context.channel_id);
  if (!channel) co_return vostrel_common::fail(channel.error().text());
  if (!*channel) co_return Admission{Refused{"channel.not_found"}};
  if (auto reason = vostrel_models::channels::channel_capability_close_reason(
          (*channel)->capabilities, vostrel_models::channels::ChannelCapabilities::Video)) {
    vostrel_common::log::warn(kJoinTarget, "join video denied: channel lacks video capability",
                              {{"connection_id", id}, {"channel_id", context.channel_id.to_base62()}});
    co_return Admission{Refused{std::string(*reason)}};
  }

  const std::string user_ref = user.user_ref().to_at_string();
  const auto now = vostrel_common::now_utc();
  vostrel_db::video_session::UserParticipant record{user_ref, {}, user.username, user.home_server, now, id, false};
  // The session can close between taking it and joining it (its last member leaving): take a new one.
  std::expected<vostrel_db::video_session::ChannelSession, vostrel_db::video_session::E> session;
  std::expected<vostrel_db::video_session::ParticipantJoin, vostrel_db::video_session::E> joined;
  for (int attempt = 0;; ++attempt) {
    session = co_await vostrel_db::video_session::create_or_get_session_for_channel_with_status(
        server.pool, context.channel_id, context.community_id, *server.instance_id);
    if (!session) {
      vostrel_common::log::error(kJoinTarget, "create_or_get_session_for_channel",
                                 {{"connection_id", id}, {"error", session.error().text()}});
      co_return Admission{Refused{"video.unavailable"}};
    }
    record.session_id = session->session_id;
    joined = co_await vostrel_db::video_session::participant_add(server.pool, record,
                                                                  vostrel_db::live_user::ttl_expires_on(now),
                                                                  *server.instance_id);
    if (joined || attempt == 2 || !joined.error().is(vostrel_db::LiveStoreErrorKind::SessionNotFound)) break;
  }
  if (!joined) {
    vostrel_common::log::error(kJoinTarget, "participant_add", {{"connection_id", id}, {"error", joined.error().text()}});
    co_return Admission{Refused{"video.join_failed"}};
  }
  if (*joined) {
    // A moved participation takes this connection's camera state, not the old connection's.
    auto reset = co_await vostrel_db::video_session::participant_set_camera_enabled(server.pool, session->session_id,
                                                                                    user_ref, target.state.camera_enabled);
    if (!reset) {
      vostrel_common::log::error(kJoinTarget, "participant_add", {{"connection_id", id}, {"error", reset.error().text()}});
      co_return Admission{Refused{"video.join_failed"}};
    }
  }

  auto live = co_await vostrel_db::live_user::register_live_connection(
      server.pool, user_ref, user.username, user.home_server, id, vostrel_db::live_user::LiveConnectionKind::Video,
      session->session_id);
  if (!live) {
    vostrel_common::log::error(kJoinTarget, "register_live_connection after video join",
                               {{"connection_id", id}, {"error", live.error().text()}});
    co_return Admission{Refused{"video.join_failed"}};
  }
  if (live->transition == vostrel_db::live_user::PresenceTransition::Online) {
    vostrel_events::presence::publish_user_status_change(server.producer, user_ref, user.username, user.home_server, 1);
  }

  const std::string session_text = session->session_id.to_hyphenated();
  target.state.session_id = session_text;
  if (!context.session_id_cell->set(session_text)) co_return vostrel_common::fail("failed to set session ID");
  ParticipantContext participant{user_ref,
                                 user.username,
                                 user.home_server,
                                 server.config.auth.server_domain,
                                 session->session_id,
                                 context.community_id,
                                 context.channel_id};
  if (!context.participant_cell->set(std::move(participant))) {
    co_return vostrel_common::fail("failed to set participant context");
  }
  target.state.session =
      server.sessions->join_or_get_session(session_text, id, server.registry->member(id).value_or(vostrel_common::MediaMember{}));
  co_return Admission{Admitted{session->created, session->session_id, std::move(*joined)}};
}

}  // namespace

ConnectionEffects join_success_effects(const std::string& connection_id, const std::string& session_id) {
  proto::VideoServerEnvelope envelope;
  envelope.payload = proto::VideoSessionJoinSuccess{media::timestamp_text(), connection_id, session_id,
                                                    proto::VideoCodec{"vp09.00.41.08", 30, 1280, 720}};
  ConnectionEffects effects;
  effects.push_back({ConnectionEffect::Send{std::move(envelope)}});
  return effects;
}

asio::awaitable<Result<void>> handle_video_session_join_request(EffectTarget target, User user) {
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  auto admission = co_await try_video_session_join(target, user);
  if (!admission) co_return std::unexpected(admission.error());
  if (auto* refused = std::get_if<Refused>(&*admission)) {
    if (refused->reason == "channel.not_found") {
      vostrel_common::log::warn(kJoinTarget, "channel not found",
                                {{"connection_id", id},
                                 {"community_id", context.community_id.to_base62()},
                                 {"channel_id", context.channel_id.to_base62()}});
    }
    co_return co_await apply_effects(hangup_effects(refused->reason), target);
  }
  auto& admitted = std::get<Admitted>(*admission);
  const std::string session_text = admitted.session_id.to_hyphenated();
  const std::string community = context.community_id.to_base62();
  const std::string channel = context.channel_id.to_base62();
  const std::string& domain = server.config.auth.server_domain;
  const proto::UserRef user_ref{user.username, user.home_server};

  ConnectionEffects events;
  if (admitted.created) {
    vostrel_common::log::info(kJoinTarget, "created video session", {{"connection_id", id}, {"session_id", session_text}});
    proto::SubscribeServerEnvelope created;
    created.payload = proto::VideoSessionCreated{media::timestamp_text(), media::community_ref(domain, context.community_id),
                                                 media::channel_ref(context.channel_id)};
    events.push_back({ConnectionEffect::PublishChannelEvent{community, channel, std::move(created)}});
  }
  proto::SubscribeServerEnvelope joined;
  joined.payload = proto::VideoSessionParticipantJoin{media::timestamp_text(),
                                                      media::community_ref(domain, context.community_id),
                                                      media::channel_ref(context.channel_id), user_ref};
  events.push_back({ConnectionEffect::PublishChannelEvent{community, channel, std::move(joined)}});
  auto applied = co_await apply_effects(std::move(events), target);
  if (!applied) co_return applied;

  proto::VideoServerEnvelope notice;
  notice.payload = proto::VideoParticipantJoin{media::timestamp_text(), id, session_text, user_ref};
  if (target.state.session) vostrel_media::fan_out_bytes(server, id, *target.state.session, vostrel_media::encode_envelope(notice),
                                 VideoService::kLog.effects);

  auto participants = co_await vostrel_db::video_session::list_participants(server.pool, admitted.session_id);
  if (!participants) co_return vostrel_common::fail(participants.error().text());
  ConnectionEffects others;
  for (const auto& p : *participants) {
    if (p.connection_id == id) continue;
    proto::VideoServerEnvelope envelope;
    envelope.payload = proto::VideoParticipantJoin{media::timestamp_text(), p.connection_id, session_text,
                                                   proto::UserRef{p.username, p.home_server}};
    others.push_back({ConnectionEffect::Send{std::move(envelope)}});
  }
  if (!others.empty()) {
    auto sent = co_await apply_effects(std::move(others), target);
    if (!sent) co_return sent;
  }

  co_return co_await vostrel_media::close_previous_connection<VideoService>(
      target, admitted.previous, session_text, kJoinTarget, vostrel_db::video_session::publish_close_connection);
}

asio::awaitable<Result<void>> VideoService::handle_authenticate_request(const proto::AuthenticateRequest& request,
                                                                        EffectTarget target) {
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  vostrel_common::log::info(kAuthTarget, "Received authentication request", {{"connection_id", id}});
  auto admission = co_await vostrel_media::check_channel_permission(server, request, context.session_uri,
                                                                    context.community_id, context.channel_id,
                                                                    PermissionEntity::ChannelVideo, "connect");
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  const auto& user = admission->user;
  const std::string& user_text = admission->user_ref;
  if (!admission->permitted) {
    vostrel_common::log::warn(kAuthTarget, "join video denied: missing channelVideo:connect permission",
                              {{"connection_id", id},
                               {"user_ref", user_text},
                               {"community_id", context.community_id.to_base62()},
                               {"channel_id", context.channel_id.to_base62()}});
    co_return co_await apply_effects(hangup_effects("permission.denied", kPermissionDeniedCode), target);
  }

  auto joined = co_await handle_video_session_join_request(target, user);
  if (!joined) co_return joined;
  if (target.state.session_id.empty()) co_return Result<void>{};
  auto sent = co_await apply_effects(join_success_effects(id, target.state.session_id), target);
  if (!sent) co_return sent;
  target.state.authenticated = true;
  target.state.user_ref = proto::UserRef{user.username, user.home_server};
  vostrel_common::log::info(kAuthTarget, "Authenticated", {{"connection_id", id}});
  co_return Result<void>{};
}

Result<TxOutcome> handle_video_tx_packet(EffectTarget target, const proto::VideoTxPacket& packet) {
  auto& state = target.state;
  if (!state.camera_enabled || !state.session) return TxOutcome::handled;
  const std::uint64_t sequence = state.message_counter;
  if (packet.data.empty()) return TxOutcome::handled;
  std::string assembled;
  std::string_view frame = packet.data;
  if (packet.part_count > 1) {
    auto result = state.assemblies.accumulate(packet.msg_id, packet.part_index, packet.part_count, packet.data);
    if (result.outcome == FrameAssemblies::Outcome::hang_up) return TxOutcome::hang_up;
    if (result.outcome != FrameAssemblies::Outcome::complete) return TxOutcome::handled;
    assembled = std::move(result.frame);
    frame = assembled;
  }
  const std::string& id = target.context.connection_id;
  auto members = state.session->members();
  const vostrel_media::RelayTexts texts{VideoService::kKind, VideoService::kLog.relay, state.session_id, id};
  auto relayed = vostrel_media::relay_frame(
      *members, frame,
      [&](std::string_view chunk, std::uint32_t index, std::uint32_t count) {
        proto::VideoServerEnvelope envelope;
        envelope.payload =
            proto::VideoRxPacket{id, sequence, state.user_ref, std::string(chunk), packet.key_frame, index, count};
        return envelope;
      },
      state.send_buffer, state.relay, texts);
  if (!relayed.encoded) return vostrel_common::fail("encode video rx for fan-out");
  log_chunking(frame.size(), relayed.chunks);
  // A frame over the sender's budget is a flood no camera makes.
  if (relayed.refused_by_budget && state.assemblies.strike()) return TxOutcome::hang_up;
  return TxOutcome::handled;
}

Result<ConnectionEffects> participant_camera_effects(const Uuid7& community_id, const Uuid7& channel_id,
                                                     std::string community_home_server, const ConnectionState& state,
                                                     bool enabled) {
  if (!state.user_ref) return vostrel_common::fail("user not authenticated");
  proto::SubscribeServerEnvelope changed;
  changed.payload = proto::VideoSessionParticipantChanged{media::timestamp_text(),
                                                          media::community_ref(std::move(community_home_server), community_id),
                                                          media::channel_ref(channel_id), *state.user_ref, enabled};
  ConnectionEffects effects;
  effects.push_back({SetCameraEnabled{enabled}});
  effects.push_back(
      {ConnectionEffect::PublishChannelEvent{community_id.to_base62(), channel_id.to_base62(), std::move(changed)}});
  return effects;
}

namespace {

asio::awaitable<Result<void>> handle_camera(EffectTarget target, bool enabled) {
  target.state.camera_enabled = enabled;
  auto participant = target.context.participant_cell->get();
  std::string home = participant ? participant->community_home_server : target.server.config.auth.server_domain;
  auto effects = participant_camera_effects(target.context.community_id, target.context.channel_id, std::move(home),
                                            target.state, enabled);
  if (!effects) co_return std::unexpected(effects.error());
  co_return co_await apply_effects(std::move(*effects), target);
}

}  // namespace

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
  if (!participant) co_return Result<void>{};
  const std::string& id = target.context.connection_id;
  const std::string session = participant->session_id.to_hyphenated();
  auto updated = co_await vostrel_db::video_session::participant_set_camera_enabled(
      target.server.pool, participant->session_id, participant->user_ref, effect.enabled);
  if (updated) co_return Result<void>{};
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

std::optional<Bytes> VideoService::leave_notice(const std::string& connection_id, const std::string& session_id,
                                                const ParticipantContext& participant) {
  proto::VideoServerEnvelope leave;
  leave.payload = proto::VideoParticipantLeave{media::timestamp_text(), connection_id, session_id,
                                               proto::UserRef{participant.username, participant.home_server}};
  return vostrel_media::encode_envelope(leave);
}

proto::SubscribeServerEnvelope VideoService::leave_event(const ParticipantContext& participant) {
  proto::SubscribeServerEnvelope left;
  left.payload = proto::VideoSessionParticipantLeave{
      media::timestamp_text(), media::community_ref(participant.community_home_server, participant.community_id),
      media::channel_ref(participant.channel_id), proto::UserRef{participant.username, participant.home_server}};
  return left;
}

proto::SubscribeServerEnvelope VideoService::closed_event(const ParticipantContext& participant) {
  proto::SubscribeServerEnvelope event;
  event.payload = proto::VideoSessionClosed{media::timestamp_text(),
                                            media::community_ref(participant.community_home_server, participant.community_id),
                                            media::channel_ref(participant.channel_id)};
  return event;
}

asio::awaitable<void> VideoService::clean_up_connection(ParticipantContext participant, std::string connection_id,
                                                        vostrel_media::MemberCleanup cleanup, bool last_member) {
  return vostrel_media::clean_up_channel_member<VideoService>(std::move(participant), std::move(connection_id),
                                                              std::move(cleanup), last_member);
}

}  // namespace vostrel_video
