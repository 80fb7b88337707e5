#pragma once
// What screenshare handlers ask of a connection, as data (ScreenshareEffect), and the executor
// that carries a list out in order in the connection's task. Also the driver's direct
// operations (send, close, hang-up) and the relay's fan-out to a session's viewers here.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "models/proto/messages.hpp"
#include "video/effects.hpp"

namespace vostrel_video::screenshare {

struct ScreenshareEffect {
  struct Send {
    vostrel_models::proto::ScreenshareServerEnvelope envelope;
  };
  struct HangupAndClose {
    std::uint32_t code = kCloseCode;
    std::string reason;
  };
  struct PublishChannelEvent {
    std::string community_id;
    std::string channel_id;
    vostrel_models::proto::SubscribeServerEnvelope envelope;
  };
  struct RefreshLiveRows {};

  std::variant<Send, HangupAndClose, PublishChannelEvent, RefreshLiveRows> value;
};
using ScreenshareEffects = std::vector<ScreenshareEffect>;

ScreenshareEffects screenshare_hangup_effects(std::string reason, std::uint32_t code = kCloseCode);

// Runs the effects in order; a hang-up ends the list (its result), any failure ends it with
// the error.
boost::asio::awaitable<vostrel_common::Result<void>> apply_screenshare_effects(ScreenshareEffects effects,
                                                                               EffectTarget target);

// The envelope encoded length-delimited into a fresh vector.
Bytes encode_screenshare_server_envelope(const vostrel_models::proto::ScreenshareServerEnvelope& envelope);

// The envelope as one datagram, encoded into `buffer`; its length is added to `counter`.
// Error context "send screenshare message".
vostrel_common::Result<void> send_screenshare_message(
    const vostrel_models::proto::ScreenshareServerEnvelope& envelope, vostrel_net::webtransport::Session& connection,
    vostrel_models::proto::Buffer& buffer, std::uint64_t& counter);

// Closes at once with code 1 and `reason`.
void close_screenshare_connection(EffectTarget target, std::string_view reason);

// ScreenshareHangup{reason, "unknown" when empty}, the hang-up pause, then the close with
// `code` and `reason`. A hang-up that cannot be sent returns its error and closes nothing.
boost::asio::awaitable<vostrel_common::Result<void>> hangup_and_close_screenshare_connection(EffectTarget target,
                                                                                             std::string reason,
                                                                                             std::uint32_t code);

// Charges the session's byte budget for every viewer here (length x viewers) and queues the
// bytes for each; a refused charge drops them for all viewers.
void fan_out_to_viewers_with_rate_limit(const VideoServerContext& server, ViewerSessionState& session,
                                        const Bytes& bytes);

}  // namespace vostrel_video::screenshare
