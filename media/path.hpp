#pragma once
// The WebTransport path grammar the media services share:
// "/streaming/v1/{service}/communities/{communityId}/channels/{channelId}", the ids as UUID text
// or base62. Pure functions; the path is split as the request gives it.

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "models/uuid7.hpp"

namespace vostrel_media {

using vostrel_models::uuid7::Uuid7;

// Every "/" splits, so a leading "/" gives an empty first segment and a trailing one an empty last.
std::vector<std::string_view> split_path(std::string_view path);

// The community and channel ids when the first eight segments are the channel path of
// `service`; what follows them is the caller's.
std::optional<std::pair<Uuid7, Uuid7>> channel_path_ids(std::span<const std::string_view> segments,
                                                        std::string_view service);

// The channel path of `service`, exactly.
std::optional<std::pair<Uuid7, Uuid7>> parse_channel_path(std::string_view path, std::string_view service);

}  // namespace vostrel_media
