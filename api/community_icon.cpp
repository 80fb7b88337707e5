/*
 * Gives communities their icon image inline: the stored marker and the id's key prefix lead to an
 * object in storage, whose bytes become a data URL.
 */
#include "api/community_icon.hpp"

#include "common/log.hpp"
#include "api/profile_avatar.hpp"

namespace vostrel_api::community_icon {

using vostrel_models::community::Community;

std::string icon_key_prefix(const vostrel_models::uuid7::Uuid7& community_id) {
  return "communities/" + community_id.to_base62() + "/";
}

std::string icon_object_key(const vostrel_models::uuid7::Uuid7& community_id) {
  return icon_key_prefix(community_id) + std::string(kIconStem) + ".jpg";
}

boost::asio::awaitable<Community> hydrate_community(vostrel_storage::ObjectStorage storage, Community community) {
  // An empty marker counts as no icon, like an absent one: no storage read takes place and `icon`
  // keeps whatever it held.
  if (!community.icon_url || community.icon_url->empty()) co_return community;
  std::string key = profile_avatar::image_key_of_url(icon_key_prefix(community.id), kIconStem, *community.icon_url);
  auto bytes = co_await storage.get_bytes(key);
  if (!bytes) {
    vostrel_common::log::warn("vostrel_api::community_icon",
                              bytes.error().not_found ? "community icon object missing; shown without icon"
                                                      : "community icon object unreadable; shown without icon",
                              {{"key", key}, {"error", bytes.error().chain.message()}});
    // Clears a value the caller may have passed in, so a failed read cannot leave an older image
    // in the answer.
    community.icon.reset();
    co_return community;
  }
  community.icon = profile_avatar::encode_jpeg_data_url(**bytes);
  co_return community;
}

boost::asio::awaitable<std::vector<Community>> hydrate_communities(vostrel_storage::ObjectStorage storage,
                                                                   std::vector<Community> communities) {
  // Moving the element out is fine because the result is assigned back to the same slot before the
  // loop goes on.
  for (auto& community : communities) community = co_await hydrate_community(storage, std::move(community));
  co_return communities;
}

}  // namespace vostrel_api::community_icon
