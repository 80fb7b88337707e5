/*
 * Turns request paths into ids by the position of their segments; a path of the wrong shape yields
 * nullopt.
 */
#include "video/path.hpp"

#include "media/path.hpp"

namespace vostrel_video {

std::optional<std::pair<Uuid7, Uuid7>> parse_video_path(std::string_view path) {
  return vostrel_media::parse_channel_path(path, "video");
}

std::optional<ScreensharePath> parse_screenshare_path(std::string_view path) {
  const auto segments = vostrel_media::split_path(path);
  // The leading slash yields an empty first segment, so a broadcast path has 8 and a view path 10;
  // the check also keeps indexes 8 and 9 below in range.
  if (segments.size() != 8 && segments.size() != 10) return std::nullopt;
  auto ids = vostrel_media::channel_path_ids(segments, "screenshare");
  if (!ids) return std::nullopt;
  if (segments.size() == 8) return ScreensharePath{ScreenshareBroadcastPath{ids->first, ids->second}};
  if (segments[8] != "users") return std::nullopt;
  return ScreensharePath{ScreenshareViewPath{decode_user_ref_segment(segments[9]), ids->first, ids->second}};
}

std::string decode_user_ref_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size();) {
    // Near the end substr gives fewer than three characters and cannot match, so "ab%4" stays as
    // it is.
    if (segment.substr(i, 3) == "%40") {
      out.push_back('@');
      i += 3;
    } else {
      out.push_back(segment[i++]);
    }
  }
  return out;
}

}  // namespace vostrel_video
