#include "video/path.hpp"

#include <vector>

#include "auth/rbac.hpp"

namespace vostrel_video {

namespace {

// Every "/" splits, so a leading "/" gives an empty first segment and a trailing one an empty last.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Segments 1..8 of "/streaming/v1/{service}/communities/{c}/channels/{ch}".
std::optional<std::pair<Uuid7, Uuid7>> channel_prefix(const std::vector<std::string_view>& s,
                                                      std::string_view service) {
  if (s.size() < 8 || !s[0].empty() || s[1] != "streaming" || s[2] != "v1" || s[3] != service ||
      s[4] != "communities" || s[6] != "channels") {
    return std::nullopt;
  }
  auto community = vostrel_auth::rbac::parse_uuid_id_wire(s[5]);
  auto channel = vostrel_auth::rbac::parse_uuid_id_wire(s[7]);
  if (!community || !channel) return std::nullopt;
  return std::pair{*community, *channel};
}

}  // namespace

std::optional<std::pair<Uuid7, Uuid7>> parse_video_path(std::string_view path) {
  const auto segments = split_segments(path);
  if (segments.size() != 8) return std::nullopt;
  return channel_prefix(segments, "video");
}

std::optional<ScreensharePath> parse_screenshare_path(std::string_view path) {
  const auto segments = split_segments(path);
  if (segments.size() != 8 && segments.size() != 10) return std::nullopt;
  auto ids = channel_prefix(segments, "screenshare");
  if (!ids) return std::nullopt;
  if (segments.size() == 8) return ScreensharePath{ScreenshareBroadcastPath{ids->first, ids->second}};
  if (segments[8] != "users") return std::nullopt;
  return ScreensharePath{ScreenshareViewPath{decode_user_ref_segment(segments[9]), ids->first, ids->second}};
}

std::string decode_user_ref_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size();) {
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
