#include "api/community_icon.hpp"

#include "common/log.hpp"
#include "api/profile_avatar.hpp"

namespace vostrel_api::community_icon {

using vostrel_models::community::Community;

std::string icon_object_key(const vostrel_models::uuid7::Uuid7& community_id) {
  return "communities/" + community_id.to_base62() + "/icon.jpg";
}

boost::asio::awaitable<std::expected<Community, object_storage::StorageError>> hydrate_community(
    object_storage::ObjectStorage storage, Community community) {
  if (!community.icon_url || community.icon_url->empty()) co_return community;
  std::string key = icon_object_key(community.id);
  auto bytes = co_await storage.get_bytes(key);
  if (!bytes) {
    if (!bytes.error().not_found) co_return std::unexpected(std::move(bytes.error()));
    // A community whose icon went missing is still shown, without the icon.
    vostrel_common::log::warn("vostrel_api::community_icon",
                              "community icon object missing; shown without icon",
                              {{"key", key}, {"error", bytes.error().chain.message()}});
    community.icon.reset();
    co_return community;
  }
  community.icon = profile_avatar::encode_jpeg_data_url(**bytes);
  co_return community;
}

boost::asio::awaitable<std::expected<std::vector<Community>, object_storage::StorageError>> hydrate_communities(
    object_storage::ObjectStorage storage, std::vector<Community> communities) {
  std::vector<Community> out;
  out.reserve(communities.size());
  for (auto& community : communities) {
    auto hydrated = co_await hydrate_community(storage, std::move(community));
    if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
    out.push_back(std::move(*hydrated));
  }
  co_return out;
}

}  // namespace vostrel_api::community_icon
