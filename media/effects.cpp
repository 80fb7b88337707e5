#include "media/effects.hpp"

namespace vostrel_media {

void fan_out_bytes(const ServiceContext& server, const std::string& sender_id, const MediaSession& session,
                   const SharedBytes& bytes, std::string_view log_target) {
  for (const auto& peer : session.member_ids()) {
    if (peer == sender_id) continue;
    auto sent = server.registry->send_bytes(peer, bytes);
    if (sent) continue;
    vostrel_common::log::debug(log_target,
                               sent.error() == SendBytesError::queue_full ? "fan-out dropped: peer queue full"
                                                                          : "fan-out skipped: peer gone",
                               {{"peer_id", peer}});
  }
}

}  // namespace vostrel_media
