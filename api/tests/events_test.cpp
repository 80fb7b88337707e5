/*
 * Checks how models become event payloads and what audience goes with them. Small builders make
 * communities, channels and users with fixed ids; a payload function turns them into a variant,
 * as() takes out the expected event, and the test compares its fields or, for the profile update,
 * its encoded bytes. Since the ids are fixed, expected values are made from the same number pairs.
 * The main concerns are which fields are filled or left empty, how times are written, and whether
 * order and duplicates are kept.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "api/events.hpp"
#include "common/time_text.hpp"

using namespace vostrel_api::events;
namespace m = vostrel_models;

namespace {

// Writes two uppercase digits per byte with one space between bytes: 26 splits into 1 and 10 and
// becomes "1A". The space goes before each byte but the first, so there is none at the end.
std::string hex(const proto::Buffer& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Encodes into a fresh buffer, so the text holds this message and nothing else.
template <class M>
std::string encoded(const M& message) {
  proto::Buffer out;
  (void)message.encode(out);
  return hex(out);
}

// Throws (and so fails the test) when the payload holds another event.
template <class M>
M as(const Payload& payload) {
  return std::get<M>(payload);
}

// The text must be valid RFC 3339, because the parse result is dereferenced without a check.
m::DateTime at(const char* text) { return *vostrel_common::parse_rfc3339(text); }

m::identity::UserRef ref(const char* name, const char* home) { return {name, home}; }

// The id pair (1, 2) is repeated in channel() as community_id, so the two builders describe a
// channel that belongs to this community.
rest::Community community(std::optional<std::string> icon = std::nullopt) {
  rest::Community c;
  c.id = Uuid7::from_u64_pair(1, 2);
  c.name = "Main";
  c.owner = ref("a", "b");
  c.home_server = "b";
  c.icon = std::move(icon);
  return c;
}

rest::Channel channel(std::vector<m::channels::ChannelCapabilities> capabilities) {
  rest::Channel c;
  c.id = Uuid7::from_u64_pair(3, 4);
  c.community_id = Uuid7::from_u64_pair(1, 2);
  c.name = "general";
  c.description = "talk";
  c.is_public = true;
  c.capabilities = std::move(capabilities);
  return c;
}

// Compare the rows to see what each field adds. Online ends in "20 01", and Offline leaves that
// out altogether instead of writing a zero. The avatar "x" adds "1A 01 78" ahead of the status, 78
// being the letter x.
TEST(EventPayloads, ProfileUpdatedBytes) {
  struct Case {
    m::identity::UserProfileStatus status;
    std::optional<std::string> avatar;
    const char* bytes;
  } cases[] = {
      {m::identity::UserProfileStatus::Online, std::nullopt, "0A 06 0A 01 61 12 01 62 20 01"},
      {m::identity::UserProfileStatus::Offline, std::nullopt, "0A 06 0A 01 61 12 01 62"},
      {m::identity::UserProfileStatus::Online, "x", "0A 06 0A 01 61 12 01 62 1A 01 78 20 01"},
  };
  for (const auto& c : cases) {
    // The last value, "stored", must not turn up in the bytes; only the avatar given before it is
    // sent.
    m::identity::UserProfile profile{ref("a", "b"), "", c.status, c.avatar, "stored"};
    EXPECT_EQ(encoded(as<proto::UserProfileUpdated>(user_profile_updated_payload(profile))), c.bytes);
  }
}

TEST(EventPayloads, CommunityRefAndChannels) {
  const auto plain = proto_community_ref(community());
  EXPECT_EQ(plain.name, "Main");
  EXPECT_FALSE(plain.icon.has_value());
  EXPECT_EQ(plain.id, Uuid7::from_u64_pair(1, 2).to_base62());
  EXPECT_EQ(proto_community_ref(community("data:image/jpeg;base64,AA==")).icon, "data:image/jpeg;base64,AA==");

  using Cap = m::channels::ChannelCapabilities;
  const auto full = as<proto::CommunityChannelAdded>(
      community_channel_added_payload(community(), channel({Cap::Voice, Cap::Screenshare})));
  // Asserted before the checks below reach through the optional.
  ASSERT_TRUE(full.channel.has_value());
  EXPECT_EQ(full.channel->community_id, Uuid7::from_u64_pair(1, 2).to_base62());
  EXPECT_EQ(full.channel->description, "talk");
  EXPECT_TRUE(full.channel->public_);
  // Capabilities are sent as numbers in the order given: Voice is 1 and Screenshare is 3.
  EXPECT_EQ(full.channel->capabilities, (std::vector<std::int32_t>{1, 3}));
  EXPECT_TRUE(proto_channel_detail(channel({})).capabilities.empty());
}

TEST(EventPayloads, ChatMessageDeletedFields) {
  rest::ChatMessage message;
  message.id = Uuid7::from_u64_pair(5, 6);
  message.date_created = at("2026-01-02T03:04:05Z");
  message.created_by = ref("a", "b");
  message.message.text = "hi";
  message.attachment = m::chat::ChatMessageAttachment{"image/png", 7, std::nullopt};

  // The channel passed in has a description, a public flag and a capability, but the deletion
  // event carries only its id and name. The checks below hold the other fields to their empty
  // values.
  const auto never_edited = as<proto::ChatMessageDeleted>(chat_message_deleted_payload(
      community(), channel({m::channels::ChannelCapabilities::Video}), message, ref("c", "d"),
      at("2026-01-02T03:04:06.123456Z")));
  // Times are always written with three decimals: a whole second gets ".000", ".5" becomes ".500",
  // and ".123456" is cut to ".123".
  EXPECT_EQ(never_edited.date_created, "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(never_edited.date_deleted, "2026-01-02T03:04:06.123Z");
  EXPECT_FALSE(never_edited.date_edited.has_value());
  EXPECT_FALSE(never_edited.edited_by.has_value());
  ASSERT_TRUE(never_edited.channel.has_value());
  EXPECT_EQ(never_edited.channel->id, Uuid7::from_u64_pair(3, 4).to_base62());
  EXPECT_EQ(never_edited.channel->name, "general");
  EXPECT_TRUE(never_edited.channel->community_id.empty());
  EXPECT_FALSE(never_edited.channel->description.has_value());
  EXPECT_FALSE(never_edited.channel->public_);
  EXPECT_TRUE(never_edited.channel->capabilities.empty());
  ASSERT_TRUE(never_edited.message && never_edited.message->attachment);
  EXPECT_EQ(never_edited.message->attachment->size, 7u);
  EXPECT_FALSE(never_edited.message->attachment->file_name.has_value());
  EXPECT_EQ(never_edited.deleted_by->username, "c");

  // The same message is reused with an edit added and its attachment removed, so the optional
  // fields swap roles: those that were empty are now filled, and the attachment is gone.
  message.date_edited = at("2026-01-02T03:04:05.5Z");
  message.edited_by = ref("e", "f");
  message.attachment.reset();
  const auto edited = as<proto::ChatMessageDeleted>(
      chat_message_deleted_payload(community(), channel({}), message, ref("c", "d"), at("2026-01-03T00:00:00Z")));
  EXPECT_EQ(edited.date_edited, "2026-01-02T03:04:05.500Z");
  EXPECT_EQ(edited.edited_by->username, "e");
  EXPECT_FALSE(edited.message->attachment.has_value());
}

TEST(EventPayloads, RecruitmentRecord) {
  rest::CommunityJoinInvite invite;
  invite.id = Uuid7::from_u64_pair(9, 9);
  invite.user = ref("u", "h");
  invite.community = {Uuid7::from_u64_pair(1, 2), "b"};
  invite.state = m::recruitment::CommunityJoinRecruitmentState::Accepted;
  invite.date_expires = at("2026-02-01T00:00:00Z");
  const auto record = proto_recruitment_record_from_invite(invite);
  // Accepted travels as the number 2.
  EXPECT_EQ(record.state, 2);
  EXPECT_EQ(record.date_expires, "2026-02-01T00:00:00.000Z");
  ASSERT_TRUE(record.community.has_value());
  EXPECT_EQ(record.community->home_server, "b");
  // The invite knows its community only by id and home server, so name and icon stay unset instead
  // of being sent as empty text.
  EXPECT_FALSE(record.community->name.has_value());
  EXPECT_FALSE(record.community->icon.has_value());
}

TEST(EventPayloads, RoomAudience) {
  rest::DirectMessageRoom room;
  room.id = Uuid7::from_u64_pair(7, 7);
  room.name = "room";
  room.owner = ref("a", "b");
  // The owner is also a member and c@d is listed twice, so there are two distinct users among
  // three entries. The header JSON names each once, while the room info below keeps all three.
  room.memberlist = {ref("a", "b"), ref("c", "d"), ref("c", "d")};
  EXPECT_EQ(direct_message_room_user_refs_header_json(room).value(),
            R"([{"home_server":"b","username":"a"},{"home_server":"d","username":"c"}])");
  // The room info keeps the member list as it is.
  EXPECT_EQ(proto_direct_message_room_info(room).members.size(), 3u);

  const auto deleted = as<proto::DirectMessageRoomDeleted>(direct_message_room_deleted_payload(room));
  EXPECT_EQ(deleted.name, "room");
  // The timestamp does not come from the room, so its value cannot be predicted. Only its form is
  // checked: 24 characters ending in Z.
  EXPECT_EQ(deleted.timestamp.size(), std::string_view("2026-01-02T03:04:05.000Z").size());
  EXPECT_EQ(deleted.timestamp.back(), 'Z');

  const std::vector<m::identity::UserProfile> viewers = {{ref("a", "b")}, {ref("c", "d")}, {ref("a", "b")}};
  auto refs = channel_viewer_event_metadata_from_profiles(viewers).permitted_user_refs;
  // Sorting makes the comparison independent of the order in which the references come out; what
  // counts is that a@b appears once although it was given twice.
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<std::string>{"a@b", "c@d"}));
  EXPECT_TRUE(channel_viewer_event_metadata_from_profiles({}).permitted_user_refs.empty());
}

TEST(EventPayloads, MemberRolesInOrder) {
  rest::CommunityRole first, second;
  first.id = Uuid7::from_u64_pair(1, 1);
  first.name = "one";
  second.id = Uuid7::from_u64_pair(2, 2);
  second.name = "two";
  // The role with the higher id comes first on purpose, so a payload that sorted by id would fail
  // the checks on names and ids below.
  const std::vector roles{second, first};
  const auto event = as<proto::CommunityMemberRolesUpdated>(
      community_member_roles_updated_payload(community(), ref("u", "h"), roles));
  ASSERT_EQ(event.roles.size(), 2u);
  EXPECT_EQ(event.roles[0].name, "two");
  EXPECT_EQ(event.roles[1].id, first.id.to_base62());
  EXPECT_EQ(as<proto::CommunityCreated>(community_created_payload(community())).owner->username, "a");
}

}  // namespace
