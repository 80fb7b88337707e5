#pragma once
// What video handlers ask of a connection, as data (ConnectionEffect), and the one executor that
// carries a list out in order. Also the direct operations of the driver (send, close, hang-up)
// and the fan-outs of encoded messages to a session's other members on this process.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "models/proto/messages.hpp"
#include "video/context.hpp"

namespace vostrel_video {

inline constexpr std::uint32_t kCloseCode = 1;
inline constexpr std::uint32_t kPermissionDeniedCode = 403;

struct ConnectionEffect {
  struct Send {
    vostrel_models::proto::VideoServerEnvelope envelope;
  };
  struct HangupAndClose {
    std::string reason;
    std::uint32_t code = kCloseCode;
  };
  struct PublishChannelEvent {
    std::string community_id;
    std::string channel_id;
    vostrel_models::proto::SubscribeServerEnvelope envelope;
  };
  struct RefreshLiveRows {};
  struct SetCameraEnabled {
    bool enabled = false;
  };

  std::variant<Send, HangupAndClose, PublishChannelEvent, RefreshLiveRows, SetCameraEnabled> value;
};
using ConnectionEffects = std::vector<ConnectionEffect>;

// The connection and everything its handlers work on.
struct EffectTarget {
  const VideoServerContext& server;
  ConnectionContext& context;
  ConnectionState& state;
};

ConnectionEffects hangup_effects(std::string reason, std::uint32_t code = kCloseCode);

// Runs the effects in order; a hang-up ends the list (its result), any failure ends it with the
// error.
boost::asio::awaitable<vostrel_common::Result<void>> apply_effects(ConnectionEffects effects, EffectTarget target);

// The envelope as one datagram, encoded into `buffer`; its length is added to `counter`.
// Error context "send video message".
vostrel_common::Result<void> send_message(const vostrel_models::proto::VideoServerEnvelope& envelope,
                                          vostrel_net::webtransport::Session& connection,
                                          vostrel_models::proto::Buffer& buffer, std::uint64_t& counter);

// Closes at once with code 1 and `reason`.
void close_video_session(EffectTarget target, std::string_view reason);

// VideoHangup{reason, "unknown" when empty}, the hang-up pause, then the close with `code` and
// `reason`.
boost::asio::awaitable<vostrel_common::Result<void>> hangup_and_close_video_session(EffectTarget target,
                                                                                    std::string reason,
                                                                                    std::uint32_t code);

// Queues `bytes` for every member of the session here but the sender; no budget.
void fan_out_bytes(const VideoServerContext& server, const std::string& sender_id, const MediaSession& session,
                   const Bytes& bytes);
// The same, charged to the session's byte budget once for all receivers; a refused charge drops
// the message for everyone.
void fan_out_bytes_with_rate_limit(const VideoServerContext& server, const std::string& sender_id,
                                   MediaSession& session, const Bytes& bytes);

}  // namespace vostrel_video
