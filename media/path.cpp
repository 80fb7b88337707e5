/*
 * Cuts a request path at its slashes, compares the fixed segments and parses the two ids, with
 * nullopt for whatever does not fit.
 */
#include "media/path.hpp"

#include "auth/rbac.hpp"

namespace vostrel_media {

std::vector<std::string_view> split_path(std::string_view path) {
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

std::optional<std::pair<Uuid7, Uuid7>> channel_path_ids(std::span<const std::string_view> s,
                                                        std::string_view service) {
  // The size is tested first because the checks and the parsing index up to s[7].
  if (s.size() < 8 || !s[0].empty() || s[1] != "streaming" || s[2] != "v1" || s[3] != service ||
      s[4] != "communities" || s[6] != "channels") {
    return std::nullopt;
  }
  auto community = vostrel_auth::rbac::parse_uuid_id_wire(s[5]);
  auto channel = vostrel_auth::rbac::parse_uuid_id_wire(s[7]);
  if (!community || !channel) return std::nullopt;
  return std::pair{*community, *channel};
}

std::optional<std::pair<Uuid7, Uuid7>> parse_channel_path(std::string_view path, std::string_view service) {
  const auto segments = split_path(path);
  // Exactly eight: a trailing slash adds an empty ninth segment and is refused here, while
  // channel_path_ids by itself would let it pass.
  if (segments.size() != 8) return std::nullopt;
  return channel_path_ids(segments, service);
}

}  // namespace vostrel_media
