/*
 * Turns uploaded base64 text into checked JPEG bytes, stores them under a new key for each upload,
 * and later reads them back into profiles as data URLs. On the way in, text goes through
 * decode_validate_jpeg_base64, and store_new_image then writes the bytes and returns their key. On
 * the way out, hydrate_user_profile rebuilds the key from the profile's user and the last segment
 * of its URL, then reads and encodes the object. image_key and image_key_of_url must agree on the
 * name pattern, or stored images can no longer be found.
 */
#include "api/profile_avatar.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "models/uuid7.hpp"

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vostrel_api::profile_avatar {

namespace {

constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// Only `text` is lowered, so `prefix` must be given in lower case; a capital in it could never
// match.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Walks the marker segments after the two start bytes until a frame header gives height and width;
// no pixel data is decoded. The caller must have checked the start bytes. With FF E0 00 10 at p =
// 2 the length is 16, so the next marker is read at 2 + 2 + 16 = 20.
std::expected<void, std::string> check_frame(const std::vector<std::uint8_t>& b) {
  const size_t m = b.size();
  auto be16 = [&](size_t at) { return int(b[at]) << 8 | int(b[at + 1]); };
  size_t p = 2;
  while (p + 1 < m) {
    if (b[p] != 0xFF) return std::unexpected("avatar JPEG is malformed");
    std::uint8_t marker = b[p + 1];
    // These markers carry no length field, so just their own two bytes are skipped.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      p += 2;
      continue;
    }
    // Scan data begins here, so a frame header not met by now counts as missing.
    if (marker == 0xDA) return std::unexpected("avatar JPEG missing frame dimensions");
    if (p + 3 >= m) return std::unexpected("avatar JPEG is truncated");
    int length = be16(p + 2);
    // The length counts its own two bytes, so a smaller value cannot be right.
    if (length < 2) return std::unexpected("avatar JPEG is malformed");
    // C4, C8 and CC lie inside the frame range but do not start a frame, so their bytes must not
    // be read as dimensions.
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Width ends at p + 8, which must still lie inside the buffer.
      if (p + 8 >= m) return std::unexpected("avatar JPEG SOF segment is truncated");
      int height = be16(p + 5);
      int width = be16(p + 7);
      if (height == 0 || width == 0) return std::unexpected("avatar JPEG has invalid dimensions");
      // Bytes 01 00 read as 256 and pass; 01 01 read as 257 and are refused.
      if (height > kMaxDimension || width > kMaxDimension)
        return std::unexpected("avatar JPEG dimensions exceed maximum of 256x256");
      return {};
    }
    p += 2 + size_t(length);
  }
  return std::unexpected("avatar JPEG missing frame dimensions");
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_validate_jpeg_base64(std::string_view text) {
  text = vostrel_common::utf8::trim(text);
  if (text.empty()) return std::unexpected("empty avatar payload");
  if (starts_with_ignoring_case(text, kPrefix)) {
    text.remove_prefix(kPrefix.size());
    if (text.empty()) return std::unexpected("empty avatar payload after data URL prefix");
  } else if (starts_with_ignoring_case(text, "data:")) {
    return std::unexpected("avatar data URL must be data:image/jpeg;base64,...");
  }
  // Checked before any buffer is made, so oversized input costs only this test.
  if (text.size() > kMaxBase64Bytes) return std::unexpected("avatar base64 exceeds maximum size");
  auto decoded = vostrel_common::base64::decode(text);
  if (!decoded) return std::unexpected("invalid base64");
  std::vector<std::uint8_t> bytes(decoded->begin(), decoded->end());
  // Still needed after the text limit: 699052 characters can decode to about 524289 bytes, four
  // times what is allowed here.
  if (bytes.size() > kMaxJpegBytes) return std::unexpected("avatar JPEG exceeds maximum size");
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::unexpected("avatar must be a JPEG image");
  if (bytes.size() < 4) return std::unexpected("avatar JPEG missing frame dimensions");
  if (auto ok = check_frame(bytes); !ok) return std::unexpected(ok.error());
  return bytes;
}

std::string encode_jpeg_data_url(std::string_view jpeg) {
  return std::string(kPrefix) + vostrel_common::base64::encode(jpeg);
}

std::string avatar_key_prefix(const vostrel_models::identity::UserRef& user) {
  return "users/" + vostrel_common::percent_encode(user.to_at_string(), "-._~@") + "/profile/";
}

std::string avatar_object_key(const vostrel_models::identity::UserRef& user) {
  return avatar_key_prefix(user) + std::string(kAvatarStem) + ".jpg";
}

std::string image_key(std::string_view prefix, std::string_view stem, std::string_view version) {
  return fmt::format("{}{}-{}.jpg", prefix, stem, version);
}

std::string image_key_of_url(std::string_view prefix, std::string_view stem, std::string_view url) {
  const auto slash = url.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  const std::string fixed = fmt::format("{}.jpg", stem);
  const std::string versioned = fmt::format("{}-", stem);
  if (last.starts_with(versioned) && last.ends_with(".jpg")) {
    // Cannot underflow: "-" does not occur in ".jpg", so the two matched ends never overlap. For
    // "avatar-3Fz9.jpg" this takes 15 - 7 - 4 = 4 characters, "3Fz9"; "avatar-.jpg" gives an empty
    // version and falls back to the fixed name.
    const auto version = last.substr(versioned.size(), last.size() - versioned.size() - 4);
    const bool plain = !version.empty() && std::all_of(version.begin(), version.end(), [](unsigned char c) {
      return std::isalnum(c) != 0;
    });
    if (plain) return fmt::format("{}{}", prefix, last);
  }
  return fmt::format("{}{}", prefix, fixed);
}

boost::asio::awaitable<std::expected<std::string, vostrel_storage::StorageError>> store_new_image(
    vostrel_storage::ObjectStorage storage, std::string_view prefix, std::string_view stem,
    std::vector<std::uint8_t> jpeg) {
  // The views are read here, before the store is awaited; their text must stay alive until this
  // coroutine has started.
  std::string key = image_key(prefix, stem, vostrel_models::uuid7::Uuid7::generate().to_base62());
  auto stored = co_await storage.put_bytes(key, std::move(jpeg), std::string("image/jpeg"));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return key;
}

boost::asio::awaitable<vostrel_models::identity::UserProfile> hydrate_user_profile(
    vostrel_storage::ObjectStorage storage, vostrel_models::identity::UserProfile profile) {
  if (!profile.avatar_url || profile.avatar_url->empty()) co_return profile;
  // The folder comes from the profile's own user and not from the URL, so a URL naming another
  // folder still reads under this user's prefix.
  std::string key = image_key_of_url(avatar_key_prefix(profile.user), kAvatarStem, *profile.avatar_url);
  auto bytes = co_await storage.get_bytes(key);
  if (!bytes) {
    vostrel_common::log::warn("vostrel_api::profile_avatar",
                              bytes.error().not_found ? "avatar object missing; profile shown without avatar"
                                                      : "avatar object unreadable; profile shown without avatar",
                              {{"key", key}, {"error", bytes.error().chain.message()}});
    profile.avatar.reset();
    co_return profile;
  }
  profile.avatar = encode_jpeg_data_url(**bytes);
  co_return profile;
}

boost::asio::awaitable<std::vector<vostrel_models::identity::UserProfile>> hydrate_user_profiles(
    vostrel_storage::ObjectStorage storage, std::vector<vostrel_models::identity::UserProfile> profiles) {
  // A failed read still returns its profile, so the list keeps its length and order.
  for (auto& p : profiles) p = co_await hydrate_user_profile(storage, std::move(p));
  co_return profiles;
}

}  // namespace vostrel_api::profile_avatar
