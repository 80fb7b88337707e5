#pragma once
// The WebTransport path grammars of the video process: the camera path and the two screenshare
// paths (broadcast and view). Pure functions; the path is split as the request gives it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "models/uuid7.hpp"

namespace vostrel_video {

using vostrel_models::uuid7::Uuid7;

struct ScreenshareBroadcastPath {
  Uuid7 community_id;
  Uuid7 channel_id;
};

struct ScreenshareViewPath {
  std::string user_ref;  // the broadcaster, "%40" already read as "@"
  Uuid7 community_id;
  Uuid7 channel_id;
};

using ScreensharePath = std::variant<ScreenshareBroadcastPath, ScreenshareViewPath>;

// "/streaming/v1/video/communities/{communityId}/channels/{channelId}".
std::optional<std::pair<Uuid7, Uuid7>> parse_video_path(std::string_view path);

// The broadcast path ".../screenshare/communities/{c}/channels/{ch}" or the view path with
// "/users/{userRef}" after it.
std::optional<ScreensharePath> parse_screenshare_path(std::string_view path);

// Replaces every "%40" with "@"; decodes nothing else.
std::string decode_user_ref_segment(std::string_view segment);

}  // namespace vostrel_video
