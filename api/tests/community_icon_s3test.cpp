// Community icon and profile avatar hydration against the S3 store that scripts/services.sh starts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/community_icon.hpp"
#include "api/profile_avatar.hpp"
#include "common/uuid.hpp"
#include "common/tests/runtime.hpp"

using namespace vostrel_api;
using vostrel_models::community::Community;
using vostrel_models::uuid7::Uuid7;

namespace {

using vostrel_common::testing::run_task;

// An unset variable and one set to an empty string both give the fallback. Callers store the
// result in a std::string, so the pointer from getenv is not kept.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Endpoint and bucket can be redirected through the environment, but the region and key pair are
// fixed, so a substitute store has to accept these.
vostrel_config::ObjectStorageConfig store_config() {
  vostrel_config::ObjectStorageConfig c;
  c.url = env_or("VOSTREL_TEST_S3_ENDPOINT", "http://127.0.0.1:55869");
  c.bucket = env_or("VOSTREL_TEST_S3_BUCKET", "vostrel");
  c.region = "us-east-1";
  c.access_key_id = "S3RVER";
  c.secret_access_key = "S3RVER";
  return c;
}

// Avatar keys are derived from the user, so a fresh id in each user name keeps one run from
// finding objects that an earlier run left in the same store. The "gone" profile depends on this
// to stay without an object.
const std::string kRun = vostrel_common::uuid_v4().to_simple();

TEST(CommunityIconS3, Hydration) {
  auto c = store_config();
  auto storage = *vostrel_storage::ObjectStorage::try_new(c);

  Community stored, missing, plain;
  stored.id = Uuid7::generate();
  missing.id = Uuid7::generate();
  plain.id = Uuid7::generate();
  EXPECT_EQ(community_icon::icon_object_key(stored.id), "communities/" + stored.id.to_base62() + "/icon.jpg");
  // These four bytes hold no zero, so the plain string constructor takes them all; their base64
  // form is the "/9j/2Q==" expected below.
  const std::string jpeg = "\xFF\xD8\xFF\xD9";
  // Only this community gets an object. The one called missing has an icon_url as well, but
  // nothing stored under its key.
  ASSERT_TRUE(run_task(storage.put_bytes(community_icon::icon_object_key(stored.id), std::make_shared<const std::string>(jpeg),
                                    "image/jpeg")));
  // The URL names "x" and not the key used for the upload, so a hydrated icon shows that the
  // object is found through the community's id.
  stored.icon_url = missing.icon_url = storage.public_object_url("x");
  // Without an icon_url this community is not hydrated, and the icon it already carries must
  // survive.
  plain.icon = "left alone";

  auto all = run_task(community_icon::hydrate_communities(storage, {stored, missing, plain}));
  ASSERT_EQ(all.size(), 3u);
  // The checks go by index, so the result has to keep the order of the input.
  EXPECT_EQ(all[0].icon, "data:image/jpeg;base64,/9j/2Q==");
  EXPECT_FALSE(all[1].icon.has_value());
  EXPECT_EQ(all[2].icon, "left alone");

  // A store that cannot be reached at all: the community is still given, without its icon.
  c.url = "http://127.0.0.1:9";
  // Creating the client must succeed even though nothing can be fetched through it; the failure
  // shows up only during hydration.
  auto unreachable = *vostrel_storage::ObjectStorage::try_new(c);
  // An old icon is set so that the test can tell a cleared field from one that was merely never
  // filled.
  stored.icon = "stale";
  auto shown = run_task(community_icon::hydrate_community(unreachable, stored));
  EXPECT_EQ(shown.id, stored.id);
  EXPECT_FALSE(shown.icon.has_value());
}

TEST(ProfileAvatarS3, Hydration) {
  auto s = *vostrel_storage::ObjectStorage::try_new(store_config());
  using vostrel_models::identity::UserProfile;
  using vostrel_models::identity::UserRef;
  // The explicit length is needed because the fifth byte is zero: without it the string would end
  // after four of the eleven bytes.
  std::string img("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x10\x00\x10", 11);
  UserProfile with{UserRef{"hy-" + kRun, "chat.test"}, "", {}, std::nullopt, "http://x"};
  ASSERT_TRUE(run_task(s.put_bytes(profile_avatar::avatar_object_key(with.user), std::make_shared<const std::string>(img),
                              "image/jpeg")));
  // The absent avatar URL sets this profile apart from the next one, which has a URL but no
  // object. Both come back without an image.
  UserProfile without{UserRef{"none-" + kRun, "chat.test"}, "", {}, std::nullopt, std::nullopt};
  UserProfile gone{UserRef{"gone-" + kRun, "chat.test"}, "", {}, std::nullopt, "http://x"};
  auto list = run_task(profile_avatar::hydrate_user_profiles(s, {with, without, gone}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].avatar, profile_avatar::encode_jpeg_data_url(img));
  EXPECT_FALSE(list[1].avatar);
  EXPECT_FALSE(list[2].avatar);  // missing object: shown without an image

  vostrel_config::ObjectStorageConfig down;
  down.url = "http://127.0.0.1:1";
  down.bucket = "b";
  // An unreadable object is shown the same way: the profile stays, without its image.
  auto unreadable = run_task(profile_avatar::hydrate_user_profiles(*vostrel_storage::ObjectStorage::try_new(down), {with}));
  // The size is asserted first, since the lines below index the list.
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].user, with.user);
  EXPECT_FALSE(unreadable[0].avatar);
}

}  // namespace
