#pragma once
// The pieces shared by the media services' session events and messages: the display timestamp
// and the bare community and channel references of a session's channel.

#include <chrono>
#include <string>

#include "common/time_text.hpp"
#include "models/proto/messages.hpp"
#include "models/uuid7.hpp"

namespace vostrel_events::media {

inline std::string timestamp_text() {
  return vostrel_common::to_display_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

inline vostrel_models::proto::CommunityRef community_ref(std::string home_server,
                                                         const vostrel_models::uuid7::Uuid7& id) {
  vostrel_models::proto::CommunityRef ref;
  ref.home_server = std::move(home_server);
  ref.id = id.to_base62();
  return ref;
}

inline vostrel_models::proto::ChannelRef channel_ref(const vostrel_models::uuid7::Uuid7& id) {
  vostrel_models::proto::ChannelRef ref;
  ref.id = id.to_base62();
  return ref;
}

}  // namespace vostrel_events::media
