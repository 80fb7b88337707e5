#pragma once
// Which service a request path belongs to. Byte-exact prefix tests on the path as received:
// nothing is decoded, normalised or case-folded, and a query string is part of the path.

#include <string_view>

namespace vostrel_server::paths {

// "/api", "/auth", or a path under "/api/", "/auth/" or "/.well-known/".
bool is_api_path(std::string_view path);

bool is_subscribe_path(std::string_view path);    // "/streaming/v1/events" and anything after it
bool is_voice_path(std::string_view path);        // "/streaming/v1/voice/..."
bool is_video_path(std::string_view path);        // "/streaming/v1/video/..."
bool is_screenshare_path(std::string_view path);  // "/streaming/v1/screenshare/..."

}  // namespace vostrel_server::paths
