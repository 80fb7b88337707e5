/*
 * Sorts request paths by plain prefix tests, where a closing slash keeps neighbours out: "/apiary"
 * is no API path, but "/streaming/v1/eventsource", tested without one, does count as a subscribe
 * path.
 */
#include "edge/paths.hpp"

namespace vostrel_server::paths {

bool is_api_path(std::string_view path) {
  return path == "/api" || path == "/auth" || path.starts_with("/api/") || path.starts_with("/auth/") ||
         path.starts_with("/.well-known/");
}

bool is_subscribe_path(std::string_view path) { return path.starts_with("/streaming/v1/events"); }
bool is_voice_path(std::string_view path) { return path.starts_with("/streaming/v1/voice/"); }
bool is_video_path(std::string_view path) { return path.starts_with("/streaming/v1/video/"); }
bool is_screenshare_path(std::string_view path) { return path.starts_with("/streaming/v1/screenshare/"); }

}  // namespace vostrel_server::paths
