#include "voice/handlers.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/channel.hpp"
#include "db/live_user.hpp"
#include "db/voice_session.hpp"
#include "media/admission.hpp"
#include "media/guard.hpp"
#include "events/presence.hpp"
#include "models/channel.hpp"
#include "events/media_refs.hpp"

namespace vostrel_voice {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
using vostrel_events::media::channel_ref;
using vostrel_events::media::community_ref;
using vostrel_events::media::timestamp_text;
using vostrel_common::Result;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::auth::User;

namespace {

constexpr std::string_view kAuthTarget = "vostrel_voice::handlers::auth";
constexpr std::string_view kJoinTarget = "vostrel_voice::handlers::join";
constexpr std::string_view kVoiceTarget = "vostrel_voice::handlers::voice";
constexpr std::string_view kDatagramTarget = "vostrel_voice::handlers::datagram";
constexpr std::string_view kEffectsTarget = VoiceService::kLog.effects;

ConnectionEffects hangup(std::string reason, std::uint32_t code = kCloseCode) {
  return vostrel_media::hangup_effects<VoiceService>(std::move(reason), code);
}

asio::awaitable<Result<void>> apply_effects(ConnectionEffects effects, EffectTarget target) {
  return vostrel_media::apply_effects<VoiceService>(std::move(effects), target);
}

struct Admitted {
  bool created = false;
  vostrel_common::Uuid session_id;
  ParticipantContext participant;
  vostrel_db::live_session::ParticipantJoin previous;
};
struct Refused {
  std::string reason;
};
using Admission = std::variant<Admitted, Refused>;

asio::awaitable<Result<Admission>> try_voice_session_join(EffectTarget target, const User& user) {
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  auto channel = co_await vostrel_db::channel::get_channel_by_id(server.pool, context.community_id, context.channel_id);
  if (!channel) co_return vostrel_common::fail(channel.error().text());
  if (!*channel) co_return Admission{Refused{"channel.not_found"}};
  if (auto reason = vostrel_models::channels::channel_capability_close_reason(
          (*channel)->capabilities, vostrel_models::channels::ChannelCapabilities::Voice)) {
    vostrel_common::log::warn(kJoinTarget, "join voice denied: channel lacks voice capability",
                              {{"connection_id", id}, {"channel_id", context.channel_id.to_base62()}});
    co_return Admission{Refused{std::string(*reason)}};
  }

  const std::string user_ref = user.user_ref().to_at_string();
  const auto now = vostrel_common::now_utc();
  vostrel_db::voice_session::UserParticipant record{user_ref, {}, user.username, user.home_server, now, false, false, id};
  // The session can close between taking it and joining it (its last member leaving): take a new one.
  std::expected<vostrel_db::voice_session::ChannelSession, vostrel_db::voice_session::E> session;
  std::expected<vostrel_db::voice_session::ParticipantJoin, vostrel_db::voice_session::E> joined;
  for (int attempt = 0;; ++attempt) {
    session = co_await vostrel_db::voice_session::create_or_get_session_for_channel_with_status(
        server.pool, context.channel_id, context.community_id, *server.instance_id);
    if (!session) {
      vostrel_common::log::error(kJoinTarget, "create_or_get_session_for_channel",
                                 {{"connection_id", id}, {"error", session.error().text()}});
      co_return Admission{Refused{"voice.unavailable"}};
    }
    record.session_id = session->session_id;
    joined = co_await vostrel_db::voice_session::participant_add(server.pool, record,
                                                                  vostrel_db::live_user::ttl_expires_on(now),
                                                                  *server.instance_id);
    if (joined || attempt == 2 || !joined.error().is(vostrel_db::LiveStoreErrorKind::SessionNotFound)) break;
  }
  if (!joined) {
    vostrel_common::log::error(kJoinTarget, "participant_add", {{"connection_id", id}, {"error", joined.error().text()}});
    co_return Admission{Refused{"voice.join_failed"}};
  }
  if (*joined) {
    // A moved participation takes this connection's flags, not the old connection's.
    for (bool muted_flag : {true, false}) {
      auto reset = muted_flag ? co_await vostrel_db::voice_session::participant_set_muted(server.pool, session->session_id,
                                                                                         user_ref, target.state.muted)
                              : co_await vostrel_db::voice_session::participant_set_deafened(
                                    server.pool, session->session_id, user_ref, target.state.deafened);
      if (!reset) {
        vostrel_common::log::error(kJoinTarget, "participant_add",
                                   {{"connection_id", id}, {"error", reset.error().text()}});
        co_return Admission{Refused{"voice.join_failed"}};
      }
    }
  }

  auto live = co_await vostrel_db::live_user::register_live_connection(
      server.pool, user_ref, user.username, user.home_server, id, vostrel_db::live_user::LiveConnectionKind::Voice,
      session->session_id);
  if (!live) {
    vostrel_common::log::error(kJoinTarget, "register_live_connection after voice join",
                               {{"connection_id", id}, {"error", live.error().text()}});
    co_return Admission{Refused{"voice.join_failed"}};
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
  if (!context.participant_cell->set(participant)) co_return vostrel_common::fail("failed to set participant context");
  target.state.session =
      server.sessions->join_or_get_session(session_text, id, server.registry->member(id).value_or(vostrel_common::MediaMember{}));
  co_return Admission{Admitted{session->created, session->session_id, std::move(participant), std::move(*joined)}};
}

}  // namespace

ConnectionEffects join_success_effects(const std::string& connection_id, const std::string& session_id) {
  proto::VoiceServerEnvelope envelope;
  envelope.payload = proto::VoiceSessionJoinSuccess{timestamp_text(), connection_id, session_id,
                                                    proto::Codec{"opus", 256000, 48000}};
  ConnectionEffects effects;
  effects.push_back({ConnectionEffect::Send{std::move(envelope)}});
  return effects;
}

asio::awaitable<Result<void>> handle_voice_session_join_request(EffectTarget target, User user) {
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  auto admission = co_await try_voice_session_join(target, user);
  if (!admission) co_return std::unexpected(admission.error());
  if (auto* refused = std::get_if<Refused>(&*admission)) {
    if (refused->reason == "channel.not_found") {
      vostrel_common::log::warn(kJoinTarget, "channel not found",
                                {{"connection_id", id},
                                 {"community_id", context.community_id.to_base62()},
                                 {"channel_id", context.channel_id.to_base62()}});
    }
    co_return co_await apply_effects(hangup(refused->reason), target);
  }
  auto& admitted = std::get<Admitted>(*admission);
  const std::string session_text = admitted.session_id.to_hyphenated();
  const std::string community = context.community_id.to_base62();
  const std::string channel = context.channel_id.to_base62();
  const std::string& domain = server.config.auth.server_domain;
  const proto::UserRef user_ref{user.username, user.home_server};

  ConnectionEffects events;
  if (admitted.created) {
    vostrel_common::log::info(kJoinTarget, "created voice session", {{"connection_id", id}, {"session_id", session_text}});
    proto::SubscribeServerEnvelope created;
    created.payload = proto::VoiceSessionCreated{timestamp_text(), community_ref(domain, context.community_id),
                                                 channel_ref(context.channel_id)};
    events.push_back({ConnectionEffect::PublishChannelEvent{community, channel, std::move(created)}});
  }
  proto::SubscribeServerEnvelope joined;
  joined.payload = proto::VoiceSessionParticipantJoin{timestamp_text(), community_ref(domain, context.community_id),
                                                      channel_ref(context.channel_id), user_ref};
  events.push_back({ConnectionEffect::PublishChannelEvent{community, channel, std::move(joined)}});
  auto applied = co_await apply_effects(std::move(events), target);
  if (!applied) co_return applied;

  proto::VoiceServerEnvelope notice;
  notice.payload = proto::VoiceParticipantJoin{timestamp_text(), id, session_text, user_ref};
  if (target.state.session) vostrel_media::fan_out_bytes(server, id, *target.state.session, vostrel_media::encode_envelope(notice),
                                 VoiceService::kLog.effects);

  co_return co_await vostrel_media::close_previous_connection<VoiceService>(
      target, admitted.previous, session_text, kJoinTarget, vostrel_db::voice_session::publish_close_connection);
}

asio::awaitable<Result<void>> VoiceService::handle_authenticate_request(const proto::AuthenticateRequest& request,
                                                                        EffectTarget target) {
  const auto& server = target.server;
  auto& context = target.context;
  const std::string& id = context.connection_id;
  vostrel_common::log::info(kAuthTarget, "Received authentication request", {{"connection_id", id}});
  auto admission = co_await vostrel_media::check_channel_permission(server, request, context.session_uri,
                                                                    context.community_id, context.channel_id,
                                                                    PermissionEntity::ChannelVoice, "connect");
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  const auto& user = admission->user;
  const std::string& user_text = admission->user_ref;
  if (!admission->permitted) {
    vostrel_common::log::warn(kAuthTarget, "join voice denied: missing channelVoice:connect permission",
                              {{"connection_id", id},
                               {"user_ref", user_text},
                               {"community_id", context.community_id.to_base62()},
                               {"channel_id", context.channel_id.to_base62()}});
    co_return co_await apply_effects(hangup("permission.denied", kPermissionDeniedCode), target);
  }

  auto joined = co_await handle_voice_session_join_request(target, user);
  if (!joined) co_return joined;
  if (target.state.session_id.empty()) co_return Result<void>{};
  auto sent = co_await apply_effects(join_success_effects(id, target.state.session_id), target);
  if (!sent) co_return sent;
  target.state.authenticated = true;
  target.state.user_ref = proto::UserRef{user.username, user.home_server};
  vostrel_common::log::info(kAuthTarget, "Authenticated", {{"connection_id", id}});
  co_return Result<void>{};
}

Result<void> handle_voice_tx_packet(EffectTarget target, std::string_view data) {
  auto& state = target.state;
  if (!state.session || data.empty()) return {};
  const std::string& id = target.context.connection_id;
  const std::uint64_t sequence = state.message_counter;
  auto members = state.session->members();
  const vostrel_media::RelayTexts texts{VoiceService::kKind, VoiceService::kLog.relay, state.session_id, id};
  auto relayed = vostrel_media::relay_frame(
      *members, data,
      [&](std::string_view chunk, std::uint32_t, std::uint32_t) {
        proto::VoiceServerEnvelope envelope;
        envelope.payload = proto::VoiceRxPacket{id, sequence, state.user_ref, std::string(chunk)};
        return envelope;
      },
      state.send_buffer, state.relay, texts);
  if (!relayed.encoded) return vostrel_common::fail("encode voice rx for fan-out");
  if (relayed.chunks > 1) {
    vostrel_common::log::info(kVoiceTarget,
                              fmt::format("chunking voice tx packet ({} bytes -> {} chunks)", data.size(), relayed.chunks),
                              {{"connection_id", id}});
  }
  return {};
}

Result<ConnectionEffects> participant_flag_effects(const Uuid7& community_id, const Uuid7& channel_id,
                                                   std::string community_home_server, const ConnectionState& state,
                                                   ParticipantFlag flag, bool value) {
  if (!state.user_ref) return vostrel_common::fail("user not authenticated");
  proto::SubscribeServerEnvelope changed;
  changed.payload = proto::VoiceSessionParticipantChanged{timestamp_text(),
                                                          community_ref(std::move(community_home_server), community_id),
                                                          channel_ref(channel_id),
                                                          *state.user_ref,
                                                          state.muted,
                                                          state.deafened};
  ConnectionEffects effects;
  effects.push_back({SetFlag{flag, value}});
  effects.push_back(
      {ConnectionEffect::PublishChannelEvent{community_id.to_base62(), channel_id.to_base62(), std::move(changed)}});
  return effects;
}

namespace {

asio::awaitable<Result<void>> handle_flag(EffectTarget target, ParticipantFlag flag, bool value, std::string_view log) {
  vostrel_common::log::info(kDatagramTarget, std::string(log), {{"connection_id", target.context.connection_id}});
  (flag == ParticipantFlag::muted ? target.state.muted : target.state.deafened) = value;
  auto participant = target.context.participant_cell->get();
  std::string home = participant ? participant->community_home_server : target.server.config.auth.server_domain;
  auto effects = participant_flag_effects(target.context.community_id, target.context.channel_id, std::move(home),
                                          target.state, flag, value);
  if (!effects) co_return std::unexpected(effects.error());
  co_return co_await apply_effects(std::move(*effects), target);
}

}  // namespace

asio::awaitable<Result<void>> VoiceService::handle_message(const ClientEnvelope& envelope, EffectTarget target) {
  if (const auto* tx = std::get_if<proto::VoiceTxPacket>(&envelope.payload)) {
    if (target.state.muted) co_return Result<void>{};
    co_return handle_voice_tx_packet(target, tx->data);
  }
  if (std::holds_alternative<proto::VoiceMute>(envelope.payload)) {
    co_return co_await handle_flag(target, ParticipantFlag::muted, true, "Muting");
  }
  if (std::holds_alternative<proto::VoiceUnmute>(envelope.payload)) {
    co_return co_await handle_flag(target, ParticipantFlag::muted, false, "Unmuting");
  }
  if (std::holds_alternative<proto::VoiceDeafen>(envelope.payload)) {
    co_return co_await handle_flag(target, ParticipantFlag::deafened, true, "Deafen");
  }
  co_return co_await handle_flag(target, ParticipantFlag::deafened, false, "Undeafen");
}

asio::awaitable<Result<void>> VoiceService::apply_effect(const SetFlag& effect, EffectTarget target) {
  auto participant = target.context.participant_cell->get();
  if (!participant) co_return Result<void>{};
  auto updated = effect.flag == ParticipantFlag::muted
                     ? co_await vostrel_db::voice_session::participant_set_muted(
                           target.server.pool, participant->session_id, participant->user_ref, effect.value)
                     : co_await vostrel_db::voice_session::participant_set_deafened(
                           target.server.pool, participant->session_id, participant->user_ref, effect.value);
  if (!updated) {
    // The flag is kept on the connection; the row catches up with the next change.
    vostrel_common::log::warn(kEffectsTarget, "participant flag update failed",
                              {{"connection_id", target.context.connection_id},
                               {"session_id", participant->session_id.to_hyphenated()},
                               {"user_ref", participant->user_ref},
                               {"error", updated.error().text()}});
  }
  co_return Result<void>{};
}

std::optional<Bytes> VoiceService::leave_notice(const std::string& connection_id, const std::string& session_id,
                                                const ParticipantContext& participant) {
  proto::VoiceServerEnvelope leave;
  leave.payload = proto::VoiceParticipantLeave{timestamp_text(), connection_id, session_id,
                                               proto::UserRef{participant.username, participant.home_server}};
  return vostrel_media::encode_envelope(leave);
}

proto::SubscribeServerEnvelope VoiceService::leave_event(const ParticipantContext& participant) {
  proto::SubscribeServerEnvelope left;
  left.payload = proto::VoiceSessionParticipantLeave{
      timestamp_text(), community_ref(participant.community_home_server, participant.community_id),
      channel_ref(participant.channel_id), proto::UserRef{participant.username, participant.home_server}};
  return left;
}

proto::SubscribeServerEnvelope VoiceService::closed_event(const ParticipantContext& participant) {
  proto::SubscribeServerEnvelope event;
  event.payload = proto::VoiceSessionClosed{timestamp_text(),
                                            community_ref(participant.community_home_server, participant.community_id),
                                            channel_ref(participant.channel_id)};
  return event;
}

asio::awaitable<void> VoiceService::clean_up_connection(ParticipantContext participant, std::string connection_id,
                                                        vostrel_media::MemberCleanup cleanup, bool last_member) {
  return vostrel_media::clean_up_channel_member<VoiceService>(std::move(participant), std::move(connection_id),
                                                              std::move(cleanup), last_member);
}

}  // namespace vostrel_voice
