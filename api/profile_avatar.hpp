#pragma once
// Avatar and icon images: the input check shared by both (base64 JPEG, at most 128 KiB and
// 256x256), the data-URL form they go back to clients in, and the hydration of profiles.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/object_storage.hpp"
#include "models/identity.hpp"

namespace vostrel_api::profile_avatar {

inline constexpr std::size_t kMaxBase64Bytes = 699052;
inline constexpr std::size_t kMaxJpegBytes = 131072;
inline constexpr int kMaxDimension = 256;

// The JPEG bytes, or the fixed message of the first failing check ("invalid base64", "avatar
// must be a JPEG image", ...). White space around the whole text and a
// "data:image/jpeg;base64," prefix in any letter case are accepted.
std::expected<std::vector<std::uint8_t>, std::string> decode_validate_jpeg_base64(std::string_view text);

// "data:image/jpeg;base64," and the standard padded base64 of the bytes.
std::string encode_jpeg_data_url(std::string_view jpeg);

// "users/{ref}/profile/avatar.jpg"; the reference percent-encoded outside A-Z a-z 0-9 - . _ ~ @,
// so that no name can climb out of its key prefix (ordinary names keep their keys).
std::string avatar_object_key(const vostrel_models::identity::UserRef& user);

// Images are stored under a key of their own per upload, "{prefix}{stem}-{version}.jpg", so that
// storing a new one changes nothing readers see until the row naming it commits. The row keeps
// the image's public URL; its last segment gives the key back. A URL of the fixed-name era
// ("{stem}.jpg") or one that names no such key maps to "{prefix}{stem}.jpg".
std::string image_key(std::string_view prefix, std::string_view stem, std::string_view version);
std::string image_key_of_url(std::string_view prefix, std::string_view stem, std::string_view url);
// "users/{ref}/profile/" with the reference encoded as avatar_object_key does.
std::string avatar_key_prefix(const vostrel_models::identity::UserRef& user);
inline constexpr std::string_view kAvatarStem = "avatar";

// Stores a new image under a fresh key; its key, or the store's failure.
boost::asio::awaitable<std::expected<std::string, vostrel_storage::StorageError>> store_new_image(
    vostrel_storage::ObjectStorage storage, std::string_view prefix, std::string_view stem,
    std::vector<std::uint8_t> jpeg);

// Fills `avatar` with the data URL of the stored image when `avatar_url` is set. An object that
// the store cannot give (missing or unreadable) leaves `avatar` absent, with a WARN naming its
// key: one broken image never fails a read or a listing.
boost::asio::awaitable<vostrel_models::identity::UserProfile> hydrate_user_profile(
    vostrel_storage::ObjectStorage storage, vostrel_models::identity::UserProfile profile);
// One after another in list order.
boost::asio::awaitable<std::vector<vostrel_models::identity::UserProfile>> hydrate_user_profiles(
    vostrel_storage::ObjectStorage storage, std::vector<vostrel_models::identity::UserProfile> profiles);

}  // namespace vostrel_api::profile_avatar
