/*
 * Pins the JSON text of ids, date-times, user references, profiles and permissions, and the
 * wording of the errors their readers give. Reading cases sit in tables and go through
 * read_message, so accepted and refused inputs share one loop. Writing cases serialize a value and
 * compare whole strings, which fixes key order as well as content. The tests share no state and
 * can run in any order.
 */
#include "models/core_json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "models/json_body.hpp"

namespace jb = vostrel_models::json_body;
using vostrel_models::auth::Permission;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::identity::UserProfile;
using vostrel_models::identity::UserProfileStatus;
using vostrel_models::identity::UserRef;
using vostrel_models::uuid7::Uuid7;

namespace {

// Gives "ok" for a value that reads and the error message otherwise. The text must be well-formed
// JSON, since boost::json::parse throws on bad syntax before the codec runs.
template <class T>
std::string read_message(std::string_view text) {
  auto result = jb::Codec<T>::read(boost::json::parse(text));
  return result ? std::string("ok") : result.error().message;
}

}  // namespace

TEST(CoreJson, Uuid7ReadsOnlyBase62Strings) {
  // The last row is refused for size, not for its hyphens: the eight digits before the first
  // hyphen stay far below 128 bits, so size is settled before a bad character is reported.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("0")", "ok"},
      {R"("007n42DGM5Tflk")", "ok"},
      {"7", R"(Expected input type "string_uuid7_base62", found 7.)"},
      {"null", R"(Expected input type "string_uuid7_base62", found null.)"},
      {R"("")", R"(failed to parse "string_uuid7_base62": UUID7 id must be non-empty base62)"},
      {R"("ab-c")", R"(failed to parse "string_uuid7_base62": invalid base62 character in UUID7 id)"},
      {R"("0189c3a2-7b4e-7c1d-8f00-123456789abc")",
       R"(failed to parse "string_uuid7_base62": base62 value does not fit in 128 bits)"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(read_message<Uuid7>(json), message) << json;
  // The parameter reader takes bare text without JSON quotes, yet words its failure as the JSON
  // codec does.
  EXPECT_EQ(jb::read_uuid7_param("zz-").error().message,
            R"(failed to parse "string_uuid7_base62": invalid base62 character in UUID7 id)");
  // Fits an alphabet of ten digits, then 26 upper-case letters, then lower case: 10 + 26 = 36 is
  // "a". No leading zeros are written.
  EXPECT_EQ(boost::json::serialize(jb::Codec<Uuid7>::write(Uuid7::from_u64_pair(0, 36))), R"("a")");
}

TEST(CoreJson, DateTimesWriteWithOffsetAndGroupedFractions) {
  using namespace std::chrono;
  const auto base = sys_days{2026y / 12 / 14} + 5h + 6min + 7s;
  // The fraction has no digits, three or six: 120 ms writes .120 rather than .12, and 123456 us
  // needs all six.
  const std::pair<vostrel_models::DateTime, std::string_view> cases[] = {
      {base, R"("2026-12-14T05:06:07+00:00")"},
      {base + 120ms, R"("2026-12-14T05:06:07.120+00:00")"},
      {base + 123456us, R"("2026-12-14T05:06:07.123456+00:00")"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(boost::json::serialize(jb::Codec<vostrel_models::DateTime>::write(time)), text);
  }
  // Input may use fewer fraction digits and another offset than the writer does. 07:06:07.12 at
  // +02:00 is 05:06:07.120 in UTC, which is base + 120ms.
  auto read = jb::Codec<vostrel_models::DateTime>::read(boost::json::parse(R"("2026-12-14T07:06:07.12+02:00")"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, base + 120ms);
  EXPECT_EQ(read_message<vostrel_models::DateTime>("1"),
            R"(Expected input type "string_date-time", found 1.)");
  EXPECT_TRUE(read_message<vostrel_models::DateTime>(R"("yesterday")")
                  .starts_with(R"(failed to parse "string_date-time": )"));
}

TEST(CoreJson, UserRefReading) {
  // A missing property reads as null, hence "found null" for the row without username. A value
  // that is not an object fails before its properties are read, so its message has no "occurred
  // while parsing" suffix.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"username":"alice","homeServer":"server-a","extra":[1]})", "ok"},
      // Text properties take strings only: a number is never read as its text.
      {R"({"username":5,"homeServer":"a"})", R"(Expected input type "string", found 5. (occurred while parsing "UserRef"))"},
      {R"({"username":"a","homeServer":true})",
       R"(Expected input type "string", found true. (occurred while parsing "UserRef"))"},
      {R"("alice@server-a")", R"(Expected input type "UserRef", found "alice@server-a".)"},
      {R"({"homeServer":"a"})", R"(Expected input type "string", found null. (occurred while parsing "UserRef"))"},
      // username is read first, so only its failure is reported.
      {R"({"username":[],"homeServer":{}})",
       R"(Expected input type "string", found []. (occurred while parsing "UserRef"))"},
      {R"({"username":"a","homeServer":{"x":1}})",
       R"(Expected input type "string", found {"x":1}. (occurred while parsing "UserRef"))"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(read_message<UserRef>(json), message) << json;
}

TEST(CoreJson, UserRefAndProfileWriting) {
  // avatar_url is set, but the expected body has a null avatar and no URL, so the stored location
  // stays out of what is written. The empty description stays "" and does not turn into null.
  UserProfile profile{.user = {"alice", "server-a"}, .description = "", .status = UserProfileStatus::Online,
                      .avatar_url = "s3://avatars/alice"};
  EXPECT_EQ(boost::json::serialize(to_json(profile)),
            R"({"avatar":null,"description":"","status":"online","user":{"homeServer":"server-a","username":"alice"}})");
}

TEST(CoreJson, PermissionReading) {
  // The row with entity "user" lacks action, so a valid entity moves the error on to the next
  // property.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"entity":"channelChat","action":"postSelf","instance":"*"})", "ok"},
      {R"({"entity":"ChannelChat","action":"postSelf","instance":"*"})",
       R"(Expected input type "PermissionEntity", found "ChannelChat". (occurred while parsing "Permission"))"},
      {R"({"entity":"channel_chat","action":"postSelf","instance":"*"})",
       R"(Expected input type "PermissionEntity", found "channel_chat". (occurred while parsing "Permission"))"},
      // entity is read before action and instance.
      {R"({"entity":3})", R"(Expected input type "PermissionEntity", found 3. (occurred while parsing "Permission"))"},
      {R"({"entity":"user","instance":"*"})",
       R"(Expected input type "string", found null. (occurred while parsing "Permission"))"},
      {"[]", R"(Expected input type "Permission", found [].)"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(read_message<Permission>(json), message) << json;
  EXPECT_EQ(boost::json::serialize(to_json(Permission{PermissionEntity::ChannelChat, "postSelf", "a/*"})),
            R"({"action":"postSelf","entity":"channelChat","instance":"a/*"})");
}

TEST(CoreJson, StoredPermissionLists) {
  const std::vector<Permission> list{{PermissionEntity::ServerRole, "assign", "*"},
                                     {PermissionEntity::Channel, "view", "*/*"}};
  auto back = vostrel_models::auth::permissions_from_stored(vostrel_models::auth::permissions_to_stored(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);

  auto extra = vostrel_models::auth::permissions_from_stored(
      R"([{"entity":"user","action":"view","instance":"*","note":"x"}])");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->at(0), (Permission{PermissionEntity::User, "view", "*"}));
  // An unknown entity, a missing instance and a bare object in place of the array each yield no
  // list.
  EXPECT_FALSE(vostrel_models::auth::permissions_from_stored(R"([{"entity":"users","action":"view","instance":"*"}])"));
  EXPECT_FALSE(vostrel_models::auth::permissions_from_stored(R"([{"entity":"user","action":"view"}])"));
  EXPECT_FALSE(vostrel_models::auth::permissions_from_stored(R"({"entity":"user"})"));
}
