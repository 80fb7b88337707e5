#pragma once
// Community icons: the object key of a community's icon and the hydration of communities, which
// turns the stored icon marker into a JPEG data URL in the `icon` field.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/object_storage.hpp"
#include "models/community.hpp"
#include "models/uuid7.hpp"

namespace vostrel_api::community_icon {

// "communities/{base62 id}/icon.jpg".
std::string icon_object_key(const vostrel_models::uuid7::Uuid7& community_id);

// Fills `icon` with the data URL of the stored image when `icon_url` is set. An object that the
// store reports missing leaves `icon` absent (logged as a warning); other failures return.
boost::asio::awaitable<std::expected<vostrel_models::community::Community, object_storage::StorageError>>
hydrate_community(object_storage::ObjectStorage storage, vostrel_models::community::Community community);
// One after another in list order; the first failure ends the work and is returned.
boost::asio::awaitable<std::expected<std::vector<vostrel_models::community::Community>, object_storage::StorageError>>
hydrate_communities(object_storage::ObjectStorage storage,
                    std::vector<vostrel_models::community::Community> communities);

}  // namespace vostrel_api::community_icon
