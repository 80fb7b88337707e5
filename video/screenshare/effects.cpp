/*
 * Queues one encoded chunk for a session's viewers after a single charge for all of them. A failed
 * send costs only that viewer the chunk: the loop logs it and goes on to the next.
 */
#include "video/screenshare/effects.hpp"

#include "common/log.hpp"

namespace vostrel_video::screenshare {

namespace {
constexpr std::string_view kTarget = "vostrel_video::screenshare::effects";
}  // namespace

void fan_out_to_viewers_with_rate_limit(const VideoServerContext& server, ViewerSessionState& session,
                                        const Bytes& bytes) {
  const auto viewers = session.viewer_ids();
  // One side is widened first, so the product is 64-bit: 1,000 bytes for 3 viewers cost 3,000
  // permits. An empty chunk or no viewers gives 0, and the budget is left alone.
  const std::uint64_t permits = static_cast<std::uint64_t>(bytes.size()) * viewers.size();
  if (permits > 0 && !session.byte_budget.try_take(permits)) {
    vostrel_common::log::debug(kTarget, "screenshare fan-out dropped: rate limit",
                               {{"session_id", session.session_id}, {"permits", std::to_string(permits)}});
    return;
  }
  for (const auto& viewer : viewers) {
    auto sent = server.registry->send_bytes(viewer, bytes);
    if (sent) continue;
    if (sent.error() == vostrel_media::SendBytesError::queue_full) {
      vostrel_common::log::debug(kTarget, "screenshare fan-out dropped: queue full", {{"peer_id", viewer}});
    } else {
      vostrel_common::log::debug(kTarget, "screenshare fan-out skipped: peer gone", {{"peer_id", viewer}});
    }
  }
}

}  // namespace vostrel_video::screenshare
