#pragma once
// The screenshare connection driver: one accepted screenshare session (broadcaster or viewer)
// served on its task until it ends.

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "video/path.hpp"
#include "video/screenshare/effects.hpp"

namespace vostrel_video::screenshare {

boost::asio::awaitable<vostrel_common::Result<void>> start_screenshare_connection(
    VideoServerContext server, std::string session_uri, ScreensharePath path, vostrel_net::webtransport::Session session);

enum class DatagramOutcome { handled, client_hung_up };
boost::asio::awaitable<vostrel_common::Result<DatagramOutcome>> handle_incoming_datagram(
    std::span<const std::uint8_t> payload, EffectTarget target, const ScreensharePath& path);
boost::asio::awaitable<vostrel_common::Result<void>> handle_ping_interval_tick(EffectTarget target);

}  // namespace vostrel_video::screenshare
