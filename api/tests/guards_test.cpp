/*
 * Checks the permission rules and the parsing of user references in paths. caller() builds the
 * user a@b with a chosen list of grants, and the rules compare those grants, together with facts
 * such as authorship, membership or privacy, against a community, channel, message or room. All of
 * it runs on values in memory, so whatever a rule needs to know is passed in by the test. The last
 * test covers the path parameter, which is trimmed, percent-decoded and split into name and
 * server.
 */
#include <gtest/gtest.h>

#include "api/rbac.hpp"
#include "api/user_ref_path.hpp"

using namespace vostrel_api;
using vostrel_models::auth::Permission;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::uuid7::Uuid7;
namespace m = vostrel_models;

namespace {

// The three ids differ only in their last digit, so a rule that compared less than the whole id
// would confuse them.
const Uuid7 kCommunity = Uuid7::from_u64_pair(0x0190000000007000, 0x8000000000000001);
const Uuid7 kChannel = Uuid7::from_u64_pair(0x0190000000007000, 0x8000000000000002);
const Uuid7 kOtherChannel = Uuid7::from_u64_pair(0x0190000000007000, 0x8000000000000003);

// The identity is always a@b, so a test decides whether the caller is the author or owner through
// the other object, not here.
rbac::AuthenticatedContext caller(std::vector<Permission> grants) {
  return {m::auth::User{"a", "b", std::nullopt, {}}, std::move(grants)};
}
// A channel grant names its resource as community id, slash, channel id, both in base62. A "*" in
// place of the channel covers all channels of the community.
std::string channel_path(const Uuid7& channel) { return kCommunity.to_base62() + "/" + channel.to_base62(); }

// An empty channel in a row asks for the right on any channel, which only the wildcard grant
// gives; a grant on one channel is not enough. User and ServerRole are refused before grants
// matter, since even "*" does not help there.
TEST(Guards, CommunityPermission) {
  const std::string community = kCommunity.to_base62();
  struct Case {
    const char* name;
    Permission grant;
    PermissionEntity entity;
    std::optional<Uuid7> channel;
    const char* action;
    bool allowed;
  } cases[] = {
      {"user entity refused even with *", {PermissionEntity::User, "view", "*"}, PermissionEntity::User, {}, "view",
       false},
      {"serverRole refused even with *", {PermissionEntity::ServerRole, "view", "*"}, PermissionEntity::ServerRole, {},
       "view", false},
      {"community grant on its id", {PermissionEntity::Community, "update", community}, PermissionEntity::Community, {},
       "update", true},
      {"one channel does not cover any channel", {PermissionEntity::ChannelChat, "create", channel_path(kChannel)},
       PermissionEntity::ChannelChat, {}, "create", false},
      {"wildcard channel covers any channel", {PermissionEntity::ChannelChat, "create", community + "/*"},
       PermissionEntity::ChannelChat, {}, "create", true},
      {"grant on the named channel", {PermissionEntity::ChannelChat, "create", channel_path(kChannel)},
       PermissionEntity::ChannelChat, kChannel, "create", true},
      {"grant on another channel", {PermissionEntity::ChannelChat, "create", channel_path(kOtherChannel)},
       PermissionEntity::ChannelChat, kChannel, "create", false},
  };
  for (const auto& c : cases) {
    // The caller holds just the one grant of the row, so the result cannot come from some other
    // right.
    const auto result =
        rbac::validate_user_has_community_permission(caller({c.grant}), kCommunity, c.entity, c.channel, c.action);
    EXPECT_EQ(result.has_value(), c.allowed) << c.name;
    // The refusal is the same in each denied row, so the answer does not reveal which condition
    // failed.
    if (!result) {
      ASSERT_TRUE(result.error().envelope.has_value());
      EXPECT_EQ(result.error().envelope->status, 403);
      EXPECT_EQ(result.error().envelope->code, "vostrel.auth.forbidden");
      EXPECT_EQ(result.error().envelope->message, "You do not have permission for this operation.");
    }
  }
}

// The Self actions need both the grant and authorship, while the Any actions need the grant alone.
// Authorship compares name and server exactly, so a message by a@B is not one by a@b.
TEST(Guards, ChatMessageEditAndDelete) {
  m::chat::ChatMessage by_caller, by_other;
  by_caller.created_by = {"a", "b"};
  by_other.created_by = {"a", "B"};  // case matters
  const std::string path = channel_path(kChannel);
  struct Case {
    const char* name;
    std::vector<Permission> grants;
    const m::chat::ChatMessage* message;
    bool edit, remove;
  } cases[] = {
      {"editSelf, not the author", {{PermissionEntity::ChannelChat, "editSelf", path}}, &by_other, false, false},
      {"author without editSelf", {}, &by_caller, false, false},
      {"author with editSelf", {{PermissionEntity::ChannelChat, "editSelf", path}}, &by_caller, true, false},
      {"editAny on any message", {{PermissionEntity::ChannelChat, "editAny", path}}, &by_other, true, false},
      {"deleteSelf as author", {{PermissionEntity::ChannelChat, "deleteSelf", path}}, &by_caller, false, true},
      {"deleteAny", {{PermissionEntity::ChannelChat, "deleteAny", path}}, &by_other, false, true},
  };
  for (const auto& c : cases) {
    // Both rules are asked in each row, which shows that an edit grant does not allow deletion,
    // nor a delete grant editing.
    EXPECT_EQ(rbac::user_can_edit_chat_message(caller(c.grants), kCommunity, kChannel, *c.message), c.edit) << c.name;
    EXPECT_EQ(rbac::user_can_delete_chat_message(caller(c.grants), kCommunity, kChannel, *c.message), c.remove)
        << c.name;
  }
}

TEST(Guards, RoomsCommunitiesAndChannels) {
  m::chat::DirectMessageRoom room;
  room.owner = {"a", "b"};
  // The owner is left out of the member list, so the view right checked next has to come from
  // ownership itself.
  room.memberlist = {{"c", "d"}};
  EXPECT_TRUE(rbac::user_can_view_direct_message_room(caller({}), room));
  EXPECT_TRUE(rbac::user_can_edit_direct_message(caller({}), room));
  // Roles are swapped: the caller is now a plain member, who can view the room but not edit it.
  room.owner = {"c", "d"};
  room.memberlist = {{"a", "b"}};
  EXPECT_TRUE(rbac::user_can_view_direct_message_room(caller({}), room));
  EXPECT_FALSE(rbac::user_can_edit_direct_message(caller({}), room));
  // With neither role left, the caller loses the view as well.
  room.memberlist = {};
  EXPECT_FALSE(rbac::user_can_view_direct_message_room(caller({}), room));

  m::community::Community community;
  community.id = kCommunity;
  EXPECT_TRUE(rbac::ensure_user_can_view_community(caller({}), community));
  // Up to here the community had its default setting and needed no grant. Once private, it needs a
  // view grant, and "*" covers its id.
  community.is_private = true;
  EXPECT_FALSE(rbac::ensure_user_can_view_community(caller({}), community));
  EXPECT_TRUE(rbac::ensure_user_can_view_community(caller({{PermissionEntity::Community, "view", "*"}}), community));

  // The fourth argument selects what decides. When it is true the last flag decides and the grant
  // is ignored: true, false is refused despite the view grant, and true, true passes without one.
  // When it is false the grant decides and the last flag does not help.
  const std::vector<Permission> view = {{PermissionEntity::Channel, "view", channel_path(kChannel)}};
  EXPECT_FALSE(rbac::ensure_user_can_view_channel_chat(caller(view), kCommunity, kChannel, true, false));
  EXPECT_TRUE(rbac::ensure_user_can_view_channel_chat(caller({}), kCommunity, kChannel, true, true));
  EXPECT_TRUE(rbac::ensure_user_can_view_channel_chat(caller(view), kCommunity, kChannel, false, false));
  EXPECT_FALSE(rbac::ensure_user_can_view_channel_chat(caller({}), kCommunity, kChannel, false, true));

  // The right to delete members is enough to list them; the last argument is false in both calls,
  // so the grant alone makes the difference.
  const std::vector<Permission> remove = {{PermissionEntity::CommunityMember, "delete", kCommunity.to_base62()}};
  EXPECT_TRUE(rbac::ensure_user_can_list_community_members(caller(remove), kCommunity, false));
  EXPECT_FALSE(rbac::ensure_user_can_list_community_members(caller({}), kCommunity, false));
  EXPECT_FALSE(rbac::ensure_user_is_community_member(false));
}

// Space is trimmed both from the raw text and from the decoded text, so "%20a%40b%20" is accepted
// like "  a@b\t". Decoding comes before the split, which lets "%40" act as the separator. There
// must be exactly one "@" with a name before it. A byte such as %FF that does not decode to valid
// UTF-8 has its own message, and a name of 257 characters is a 422 instead of a 400.
TEST(PathUserRef, Segments) {
  struct Case {
    std::string raw;
    int status;  // 0: accepted as a@b
    const char* message;
  } cases[] = {
      {"a@b", 0, nullptr},
      {"a%40b", 0, nullptr},
      {"  a@b\t", 0, nullptr},
      {"%20a%40b%20", 0, nullptr},
      {"ab", 400, "Invalid user reference format."},
      {"a@b@c", 400, "Invalid user reference format."},
      {"@b", 400, "Invalid user reference format."},
      {"%FF@b", 400, "Invalid user reference encoding."},
      {std::string(257, 'x') + "@b", 422, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = user_ref_path::user_ref_from_path_param(c.raw);
    // Accepted rows end here, because the checks after this block expect an error.
    if (c.status == 0) {
      ASSERT_TRUE(result.has_value()) << c.raw;
      EXPECT_EQ(*result, (m::identity::UserRef{"a", "b"})) << c.raw;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.raw;
    ASSERT_TRUE(result.error().envelope.has_value()) << c.raw;
    EXPECT_EQ(result.error().envelope->status, c.status) << c.raw;
    // The 422 row has no message to compare, so only its status is checked.
    if (c.message != nullptr) {
      EXPECT_EQ(result.error().envelope->code, "vostrel.user_ref.invalid");
      EXPECT_EQ(result.error().envelope->message, c.message) << c.raw;
    }
  }
  // "%" without two hex digits and "+" stay as they are.
  EXPECT_EQ(user_ref_path::user_ref_from_path_param("a+%4@b").value().username, "a+%4");
}

}  // namespace
