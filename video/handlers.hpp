#pragma once
// The video handlers: authentication with the channel's permission check, the join to the
// channel's session, the relay of camera frames, and the effects of the camera switch.

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "models/account.hpp"
#include "video/context.hpp"

namespace vostrel_video {

// Puts fragments together and relays each complete frame, in chunks, to the session's other
// members. Nothing while the camera is off or before the join. An error ends the connection.
vostrel_common::Result<TxOutcome> handle_video_tx_packet(EffectTarget target,
                                                         const vostrel_models::proto::VideoTxPacket& packet);

vostrel_common::Result<ConnectionEffects> participant_camera_effects(const Uuid7& community_id,
                                                                     const Uuid7& channel_id,
                                                                     std::string community_home_server,
                                                                     const ConnectionState& state, bool enabled);

}  // namespace vostrel_video
