#pragma once
// Community icons: the object key of a community's icon and the hydration of communities, which
// turns the stored icon marker into a JPEG data URL in the `icon` field.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/object_storage.hpp"
#include "models/community.hpp"
#include "models/uuid7.hpp"

namespace vostrel_api::community_icon {

// "communities/{base62 id}/icon.jpg", the key of the fixed-name era.
std::string icon_object_key(const vostrel_models::uuid7::Uuid7& community_id);
// "communities/{base62 id}/": icons are stored as profile_avatar::image_key(prefix, kIconStem, ...).
std::string icon_key_prefix(const vostrel_models::uuid7::Uuid7& community_id);
inline constexpr std::string_view kIconStem = "icon";

// Fills `icon` with the data URL of the stored image when `icon_url` is set. An object that the
// store cannot give (missing or unreadable) leaves `icon` absent, with a WARN naming its key:
// one broken image never fails a read or a listing.
boost::asio::awaitable<vostrel_models::community::Community> hydrate_community(
    vostrel_storage::ObjectStorage storage, vostrel_models::community::Community community);
// One after another in list order.
boost::asio::awaitable<std::vector<vostrel_models::community::Community>> hydrate_communities(
    vostrel_storage::ObjectStorage storage, std::vector<vostrel_models::community::Community> communities);

}  // namespace vostrel_api::community_icon
