#pragma once
// The voice service as the shared media driver sees it (VoiceService, its traits): its messages,
// the per-connection state it adds (the mute and deafen flags), its one effect of its own (a flag
// stored), and its hooks: admission, the messages of a joined member, the store and the events
// of a member's end.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "db/voice_session.hpp"
#include "media/channel_service.hpp"
#include "media/context.hpp"
#include "media/effects.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_voice {

using vostrel_media::Bytes;
using vostrel_media::Uuid7;
using VoiceServerContext = vostrel_media::ServiceContext;
using ParticipantContext = vostrel_media::ParticipantContext;
using ConnectionContext = vostrel_media::ConnectionContext<>;

struct ConnectionState : vostrel_media::ConnectionState {
  bool muted = false;
  bool deafened = false;
};

enum class ParticipantFlag { muted, deafened };
// The flag stored on the participant row.
struct SetFlag {
  ParticipantFlag flag;
  bool value = false;
};

using VoiceMessages = vostrel_media::ChannelMessages<
    vostrel_models::proto::VoiceSessionCreated, vostrel_models::proto::VoiceSessionParticipantJoin,
    vostrel_models::proto::VoiceSessionParticipantLeave, vostrel_models::proto::VoiceSessionClosed,
    vostrel_models::proto::VoiceParticipantJoin, vostrel_models::proto::VoiceParticipantLeave,
    vostrel_models::proto::VoiceSessionJoinSuccess>;

struct VoiceService : vostrel_media::ChannelService<VoiceService, vostrel_db::voice_session, VoiceMessages> {
  using ServerContext = VoiceServerContext;
  using State = ConnectionState;
  using ClientEnvelope = vostrel_models::proto::VoiceClientEnvelope;
  using ServerEnvelope = vostrel_models::proto::VoiceServerEnvelope;
  using Hangup = vostrel_models::proto::VoiceHangup;
  using Disconnect = vostrel_models::proto::VoiceDisconnect;
  using TxPacket = vostrel_models::proto::VoiceTxPacket;
  using Effect = SetFlag;
  static constexpr std::string_view kKind = "voice";
  // What a join success names.
  static inline const vostrel_models::proto::Codec kCodec{"opus", 256000, 48000};
  static constexpr vostrel_media::MediaLog kLog{.driver = "vostrel_voice::connection::driver",
                                                .ping = "vostrel_voice::handlers::ping",
                                                .datagram = "vostrel_voice::handlers::datagram",
                                                .effects = "vostrel_voice::connection::effects",
                                                .relay = "vostrel_voice::connection::effects",
                                                .guard = "vostrel_voice::connection_registry",
                                                .leave_notice_failed = "send VoiceParticipantLeave to peer",
                                                .counts_deafened_drops = true};

  static const vostrel_media::JoinSteps<VoiceService> kJoin;
  static boost::asio::awaitable<vostrel_common::Result<void>> handle_message(const ClientEnvelope& envelope,
                                                                             Target target);
  static boost::asio::awaitable<vostrel_common::Result<void>> apply_effect(const SetFlag& effect, Target target);
  // A voice member may have this much relayed: many times what a call's audio needs.
  static constexpr std::uint64_t kSenderBytesPerSecond = 1u << 20;
  static State make_state(const ServerContext&) {
    State state;
    state.relay = vostrel_media::SenderRelay(kSenderBytesPerSecond, kSenderBytesPerSecond);
    return state;
  }
  // A deafened member drops what its peers queue for it.
  static bool drops_outbound(const State& state) { return state.deafened; }
};

using EffectTarget = VoiceService::Target;
using ConnectionEffect = vostrel_media::ConnectionEffect<VoiceService>;
using ConnectionEffects = vostrel_media::ConnectionEffects<VoiceService>;
using vostrel_media::kCloseCode;
using vostrel_media::kPermissionDeniedCode;

}  // namespace vostrel_voice
