#pragma once
// The voice handlers: authentication with the channel's permission check, the join to the
// channel's session, the relay of one audio payload, and the effects of a flag change.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "models/account.hpp"
#include "voice/context.hpp"

namespace vostrel_voice {

// Cuts the audio into chunks that fit each receiver's datagrams and queues each, as a
// VoiceRxPacket, for the session's other members, within the sender's byte budget.
vostrel_common::Result<void> handle_voice_tx_packet(EffectTarget target, std::string_view data);

vostrel_common::Result<ConnectionEffects> participant_flag_effects(const Uuid7& community_id, const Uuid7& channel_id,
                                                                   std::string community_home_server,
                                                                   const ConnectionState& state, ParticipantFlag flag,
                                                                   bool value);

}  // namespace vostrel_voice
