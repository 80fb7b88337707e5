/*
 * Feeds hand-built JPEG bytes to the avatar checks and compares each refusal with its exact
 * message, then checks the data URL, object key and public URL builders. The avatar tests share
 * three helpers: sof() makes a frame header, jpeg() puts it behind the start marker and b64()
 * turns the bytes into the text a client would upload. Because the messages are compared word for
 * word, changing one in the avatar code means changing its row here.
 */
#include <gtest/gtest.h>

#include "storage/object_storage.hpp"
#include "api/profile_avatar.hpp"
#include "common/base64.hpp"

using namespace vostrel_api;

namespace {

// A minimal JPEG header: SOI, then the given segments.
std::string jpeg(std::initializer_list<std::vector<std::uint8_t>> segments, size_t pad_to = 0) {
  // Padding goes behind the segments, so the frame header stays at the front while the total size
  // is set to the byte. A result already as long as pad_to is left as it is.
  std::string out = "\xFF\xD8";
  for (const auto& s : segments) out.append(s.begin(), s.end());
  if (out.size() < pad_to) out.resize(pad_to, '\0');
  return out;
}
std::vector<std::uint8_t> sof(std::uint8_t marker, int height, int width) {
  // The length field 0x0011 is 17: itself (2), precision (1), height (2), width (2), component
  // count (1) and three components of 3 bytes each. Height comes before width, high byte first, so
  // 257 is written as 0x01 0x01.
  return {0xFF, marker, 0x00, 0x11, 0x08, std::uint8_t(height >> 8), std::uint8_t(height), std::uint8_t(width >> 8),
          std::uint8_t(width), 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
}
std::string b64(std::string_view bytes) { return vostrel_common::base64::encode(bytes); }

TEST(AvatarInput, Checks) {
  const std::string ok = jpeg({sof(0xC0, 16, 16)});
  struct Case {
    // The two long texts pin the order of the size checks. 699053 letters is no multiple of four,
    // yet the text limit answers and not the base64 error, so length is tested before decoding.
    // 699052 letters pass that limit and decode to 699052 / 4 * 3 = 524289 bytes, which the
    // 131072-byte image limit refuses.
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {b64(ok), nullptr},
      {"  data:IMAGE/Jpeg;BASE64," + b64(ok) + "\n", nullptr},
      {b64(jpeg({{0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00}, sof(0xC2, 256, 256)})), nullptr},
      {"", "empty avatar payload"},
      {"   ", "empty avatar payload"},
      {"data:image/jpeg;base64,", "empty avatar payload after data URL prefix"},
      {"data:image/png;base64," + b64(ok), "avatar data URL must be data:image/jpeg;base64,..."},
      {"data:image/jpeg;base64, " + b64(ok), "invalid base64"},
      {b64(ok).substr(0, b64(ok).size() - 1), "invalid base64"},
      {std::string(699053, 'A'), "avatar base64 exceeds maximum size"},
      {std::string(699052, 'A'), "avatar JPEG exceeds maximum size"},
      {b64(jpeg({sof(0xC0, 256, 256)}, 131073)), "avatar JPEG exceeds maximum size"},
      {b64("\x89PNG\r\n\x1a\n"), "avatar must be a JPEG image"},
      {b64("\xFF\xD8\xFF"), "avatar JPEG missing frame dimensions"},
      {b64("\xFF\xD8\xFF\xC0\x00"), "avatar JPEG is truncated"},
      {b64(std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x10", 9)), "avatar JPEG SOF segment is truncated"},
      {b64(jpeg({sof(0xC0, 257, 10)})), "avatar JPEG dimensions exceed maximum of 256x256"},
      {b64(jpeg({sof(0xC0, 10, 257)})), "avatar JPEG dimensions exceed maximum of 256x256"},
      {b64(jpeg({sof(0xC0, 0, 10)})), "avatar JPEG has invalid dimensions"},
      {b64(jpeg({{0xFF, 0xDA, 0x00, 0x02}, sof(0xC0, 1, 1)})), "avatar JPEG missing frame dimensions"},
      {b64(jpeg({{0xFF, 0xE0, 0x00, 0x40, 0x00}})), "avatar JPEG missing frame dimensions"},
      {b64(jpeg({{0x00, 0xC0}})), "avatar JPEG is malformed"},
      {b64(jpeg({{0xFF, 0xE0, 0x00, 0x01}})), "avatar JPEG is malformed"},
  };
  for (const auto& c : cases) {
    auto r = profile_avatar::decode_validate_jpeg_base64(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text.substr(0, 60) << " -> " << (r ? "" : r.error());
    } else {
      // Stops the whole test, because error() must not be read from a result that holds a value.
      ASSERT_FALSE(r) << c.error;
      // Cutting the text at 60 characters keeps the rows of nearly 700000 letters out of the
      // failure output.
      EXPECT_EQ(r.error(), c.error) << c.text.substr(0, 60);
    }
  }
  // 131072 bytes with a 256x256 frame is the largest accepted image.
  EXPECT_TRUE(profile_avatar::decode_validate_jpeg_base64(b64(jpeg({sof(0xC0, 256, 256)}, 131072))));
}

TEST(AvatarInput, DataUrlRoundTrips) {
  std::string img = jpeg({sof(0xC0, 32, 8)});
  std::string url = profile_avatar::encode_jpeg_data_url(img);
  EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  auto back = profile_avatar::decode_validate_jpeg_base64(url);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), img);
}

TEST(AvatarInput, ObjectKeysStayUnderTheirPrefix) {
  using vostrel_models::identity::UserRef;
  EXPECT_EQ(profile_avatar::avatar_object_key(UserRef{"alice", "chat.example"}),
            "users/alice@chat.example/profile/avatar.jpg");
  // The slashes of the name become %2F, so "../../x" stays one segment and cannot climb out of
  // users/. The dots are kept.
  EXPECT_EQ(profile_avatar::avatar_object_key(UserRef{"../../x", "h"}),
            "users/..%2F..%2Fx@h/profile/avatar.jpg");
  EXPECT_EQ(profile_avatar::avatar_object_key(UserRef{"a b", "h"}), "users/a%20b@h/profile/avatar.jpg");
}

TEST(ObjectStorage, PublicUrls) {
  vostrel_config::ObjectStorageConfig c;
  c.bucket = "media";
  c.region = "eu-west-1";
  auto path_style = vostrel_storage::ObjectStorage::try_new(c);
  // The key's own slashes stay separators, while "+" and "%" are escaped and "é" is escaped as its
  // two UTF-8 bytes, C3 A9.
  EXPECT_EQ(path_style->public_object_url("users/a b+c%/é"),
            "https://s3.eu-west-1.amazonaws.com/media/users/a%20b%2Bc%25/%C3%A9");
  c.force_path_style = false;
  EXPECT_EQ(vostrel_storage::ObjectStorage::try_new(c)->public_object_url("k"),
            "https://media.s3.eu-west-1.amazonaws.com/k");
  // With a custom endpoint the bucket is back in the path although force_path_style is still
  // false. The slashes ending the endpoint are dropped, those inside the key are kept.
  c.url = "http://127.0.0.1:9000//";
  EXPECT_EQ(vostrel_storage::ObjectStorage::try_new(c)->public_object_url("a//b/"),
            "http://127.0.0.1:9000/media/a//b/");
  EXPECT_EQ(vostrel_storage::ObjectStorage::try_new(c)->public_object_url(""), "http://127.0.0.1:9000/media/");
}

}  // namespace
