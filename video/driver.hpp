#pragma once
// The video connection driver: one accepted WebTransport session served on its task until it
// ends. It waits on six events at once (the session closing, the ping tick, the liveness
// deadline, an inbound datagram, an outbound message queued by a peer, a close reason),
// starting each pass at a random one so that none has priority, and hands each to its handler.

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "video/effects.hpp"

namespace vostrel_video {

// Success on an orderly end; otherwise the error that ended the connection. Run it on a strand.
boost::asio::awaitable<vostrel_common::Result<void>> start_video_connection(VideoServerContext server,
                                                                            std::string session_uri,
                                                                            vostrel_net::webtransport::Session session,
                                                                            Uuid7 community_id, Uuid7 channel_id);

enum class DatagramOutcome { handled, client_hung_up };
// One datagram of the client: a length-delimited VideoClientEnvelope.
boost::asio::awaitable<vostrel_common::Result<DatagramOutcome>> handle_incoming_datagram(
    std::span<const std::uint8_t> payload, EffectTarget target);

boost::asio::awaitable<vostrel_common::Result<void>> handle_ping_interval_tick(EffectTarget target);

}  // namespace vostrel_video
