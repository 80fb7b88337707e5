/*
 * Hands one already encoded, shared message to each other member of a session and goes on to the
 * next peer whatever a single send returns.
 */
#include "media/effects.hpp"

namespace vostrel_media {

void fan_out_bytes(const ServiceContext& server, const std::string& sender_id, const MediaSession& session,
                   const SharedBytes& bytes, std::string_view log_target,
                   spdlog::level::level_enum full_level) {
  for (const auto& peer : session.member_ids()) {
    if (peer == sender_id) continue;
    auto sent = server.registry->send_bytes(peer, bytes);
    if (sent) continue;
    if (sent.error() == SendBytesError::queue_full) {
      vostrel_common::log::log(full_level, log_target, "fan-out dropped: peer queue full",
                               {{"peer_id", peer}});
    } else {
      // Any error but queue_full ends up here, at debug level whatever `full_level` is.
      vostrel_common::log::debug(log_target, "fan-out skipped: peer gone", {{"peer_id", peer}});
    }
  }
}

}  // namespace vostrel_media
