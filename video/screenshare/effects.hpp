#pragma once
// The relay's fan-out of a broadcaster's encoded chunk to the viewers of its session here.

#include "video/context.hpp"
#include "video/screenshare/session_registry.hpp"

namespace vostrel_video::screenshare {

// Charges the session's byte budget for every viewer here (length x viewers) and queues the
// bytes for each; a refused charge drops them for all viewers, a full queue for that viewer.
void fan_out_to_viewers_with_rate_limit(const VideoServerContext& server, ViewerSessionState& session,
                                        const Bytes& bytes);

}  // namespace vostrel_video::screenshare
