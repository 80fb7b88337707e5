/*
 * Acts on the messages of a voice member. VoiceService::handle_message sends audio to
 * handle_voice_tx_packet, which relays it to the session's members, and flag changes to
 * handle_flag. That one updates the connection state first, since participant_flag_effects reads
 * the flags back from it, and then applies the resulting effects. apply_effect and restore_flags
 * write the flags to the participant row, the first for a single change and the second for both
 * flags together.
 */
#include "voice/handlers.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/live_user.hpp"
#include "db/voice_session.hpp"
#include "media/join.hpp"
#include "models/channel.hpp"

namespace vostrel_voice {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
using vostrel_common::Result;
using vostrel_models::auth::PermissionEntity;

namespace {

constexpr std::string_view kVoiceTarget = "vostrel_voice::handlers::voice";
constexpr std::string_view kDatagramTarget = "vostrel_voice::handlers::datagram";
constexpr std::string_view kEffectsTarget = VoiceService::kLog.effects;

// Only fixes the service type: the work is done by the shared media template. It is no coroutine
// itself and passes on the awaitable, so nothing runs until the caller awaits it.
asio::awaitable<Result<void>> apply_effects(ConnectionEffects effects, EffectTarget target) {
  return vostrel_media::apply_effects<VoiceService>(std::move(effects), target);
}

// Copies both flags from the connection to the given participant row, so that a row which does not
// yet have them matches the connection. If storing muted fails, deafened is not tried and the
// error goes to the caller, unlike in apply_effect, which logs it and reports success.
asio::awaitable<std::expected<void, vostrel_db::LiveStoreError>> restore_flags(EffectTarget target,
                                                                              vostrel_common::Uuid session_id,
                                                                              std::string user_ref) {
  auto muted = co_await vostrel_db::voice_session::participant_set_muted(target.server.pool, session_id, user_ref,
                                                                        target.state.muted);
  if (!muted) co_return muted;
  co_return co_await vostrel_db::voice_session::participant_set_deafened(target.server.pool, session_id, user_ref,
                                                                         target.state.deafened);
}

// Voice members learn of each other from the notices only.
asio::awaitable<Result<void>> tell_joined(EffectTarget, vostrel_common::Uuid, std::string) { co_return Result<void>{}; }

}  // namespace

// What the shared join needs to know about voice: the permission and capability, the kind of live
// connection, the log targets and the two hooks defined above. The designated initializers must
// stay in the order in which JoinSteps declares its fields.
const vostrel_media::JoinSteps<VoiceService> VoiceService::kJoin{
    .auth_target = "vostrel_voice::handlers::auth",
    .join_target = "vostrel_voice::handlers::join",
    .permission = PermissionEntity::ChannelVoice,
    .permission_name = "channelVoice",
    .capability = vostrel_models::channels::ChannelCapabilities::Voice,
    .live_kind = vostrel_db::live_user::LiveConnectionKind::Voice,
    .restore_flags = restore_flags,
    .tell_joined = tell_joined};

// Without a session or with an empty payload there is nothing to relay, and that counts as
// success. An error is returned only when an envelope cannot be encoded.
Result<void> handle_voice_tx_packet(EffectTarget target, std::string_view data) {
  auto& state = target.state;
  if (!state.session || data.empty()) return {};
  const std::string& id = target.context.connection_id;
  // Read once before the relay, so every chunk cut from this packet carries the same sequence. The
  // counter is only read here, not advanced.
  const std::uint64_t sequence = state.message_counter;
  auto members = state.session->members();
  const vostrel_media::RelayTexts texts{VoiceService::kKind, VoiceService::kLog.relay, state.session_id, id};
  // The callback builds the envelope for one chunk. It copies the chunk into a string because it
  // receives only a view, and it ignores the two numbers passed with it. It captures locals by
  // reference, so it must not be kept beyond this call.
  auto relayed = vostrel_media::relay_frame(
      *members, data,
      [&](std::string_view chunk, std::uint32_t, std::uint32_t) {
        proto::VoiceServerEnvelope envelope;
        envelope.payload = proto::VoiceRxPacket{id, sequence, state.user_ref, std::string(chunk)};
        return envelope;
      },
      state.send_buffer, state.relay, texts);
  if (!relayed.encoded) return vostrel_common::fail("encode voice rx for fan-out");
  // Chunking is no error, only worth a log line: 3000 bytes cut in three give "chunking voice tx
  // packet (3000 bytes -> 3 chunks)".
  if (relayed.chunks > 1) {
    vostrel_common::log::info(kVoiceTarget,
                              fmt::format("chunking voice tx packet ({} bytes -> {} chunks)", data.size(), relayed.chunks),
                              {{"connection_id", id}});
  }
  return {};
}

// Passes on the change together with both current flags, so state must already contain the change.
// When a deafened member mutes itself, the call gets SetFlag{muted, true} with muted and deafened
// both true; with a stale state, the change and the flags would contradict each other.
Result<ConnectionEffects> participant_flag_effects(const Uuid7& community_id, const Uuid7& channel_id,
                                                   std::string community_home_server, const ConnectionState& state,
                                                   ParticipantFlag flag, bool value) {
  return vostrel_media::participant_changed_effects<VoiceService, proto::VoiceSessionParticipantChanged>(
      community_id, channel_id, std::move(community_home_server), state, SetFlag{flag, value}, state.muted,
      state.deafened);
}

namespace {

// The new value is on the connection before the effects are built, and it stays there if building
// or applying them fails. The relay port is held weakly and skipped once it is gone. Only deafened
// decides whether it is direct, so muting or unmuting sets it to the value it should already have.
// Repeating a flag is not filtered out: a second Mute runs the same steps again. The log view has
// to live as long as the coroutine, which the literals passed by handle_message do.
asio::awaitable<Result<void>> handle_flag(EffectTarget target, ParticipantFlag flag, bool value, std::string_view log) {
  vostrel_common::log::info(kDatagramTarget, std::string(log), {{"connection_id", target.context.connection_id}});
  (flag == ParticipantFlag::muted ? target.state.muted : target.state.deafened) = value;
  // From now on peers' audio goes through the queue, where the driver drops it while deafened.
  if (auto port = target.state.relay_port.lock())
    port->set_direct(!VoiceService::drops_outbound(target.state));
  auto effects =
      participant_flag_effects(target.context.community_id, target.context.channel_id,
                               vostrel_media::event_home_server(target), target.state, flag, value);
  if (!effects) co_return std::unexpected(effects.error());
  co_return co_await apply_effects(std::move(*effects), target);
}

}  // namespace

asio::awaitable<Result<void>> VoiceService::handle_message(const ClientEnvelope& envelope, EffectTarget target) {
  if (const auto* tx = std::get_if<proto::VoiceTxPacket>(&envelope.payload)) {
    // Audio from a muted member is dropped here as a success, so a client that keeps sending while
    // muted does not lose its connection over it.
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
  // Reached by every payload not tested above, not by a check for undeafen. A new client message
  // needs its own branch before this line, or it would clear the deafened flag.
  co_return co_await handle_flag(target, ParticipantFlag::deafened, false, "Undeafen");
}

// Writes one changed flag to the participant row. An empty participant cell means there is no row
// to update, and both that and a failed update are reported as success, so neither ends the
// connection.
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

}  // namespace vostrel_voice
