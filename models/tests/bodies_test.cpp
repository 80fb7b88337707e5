// Parsing, validation and writing of the REST bodies where their rules have edges.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "models/account.hpp"
#include "models/channel.hpp"
#include "models/community.hpp"
#include "models/core_json.hpp"
#include "models/direct_message.hpp"
#include "models/federation.hpp"
#include "models/json_body.hpp"
#include "models/read_cursor.hpp"
#include "models/recruitment.hpp"
#include "models/role.hpp"
#include "models/server.hpp"
#include "models/tests/parse_message.hpp"

namespace jb = vostrel_models::json_body;
namespace validation = vostrel_models::validation;
using namespace vostrel_models;

namespace {

using vostrel_models::testing::parse_message;

// Parses text as JSON and then as T. If T refuses it, a non-fatal failure with the error message
// is recorded and a default T is returned, so the calling test runs on and T must be default
// constructible. Malformed JSON throws from boost::json::parse before T is involved.
template <class T>
T parse_ok(std::string_view text) {
  auto result = T::parse(boost::json::parse(text));
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().message);
  return result ? *result : T{};
}

// serialize() writes keys in the object's own order and without spaces, so the exact texts
// compared below also pin the alphabetical key order of the written bodies.
std::string text_of(const boost::json::value& value) { return boost::json::serialize(value); }

// The codes filed under each key, "key=code,code;..." in key order.
std::string codes(const validation::ValidationErrors& errors) {
  // Stays empty when there are no errors, which is how the tables below spell a body that passes.
  std::string out;
  for (const auto& [key, list] : errors.fields()) {
    if (!out.empty()) out += ";";
    out += key + "=";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i].code;
  }
  return out;
}

// n counts copies of unit, not bytes: repeat("é", 64) gives 64 characters in 128 bytes of UTF-8.
// That lets the tests tell a limit on characters from a limit on bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Midnight UTC. kTimeText is the same instant as the writers print it, with the offset +00:00 and
// not "Z", so the two must change together.
const DateTime kTime = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
constexpr std::string_view kTimeText = "2026-01-02T00:00:00+00:00";

}  // namespace

TEST(AccountBodies, LengthsCountCharactersAndAllFailuresAreReported) {
  struct Case {
    std::string username, password, email, expected;
  };
  // The username passes at 64 and fails at 65 and at 0; the password passes at 8 and fails at 7
  // and at 1025. The third row breaks all three members at once, so validate() must not stop at
  // the first failure. The expected keys stand in the order codes() gives, not in the order of the
  // members.
  const Case cases[] = {
      {repeat("a", 64), repeat("p", 8), "a@b.c", ""},
      {repeat("é", 64), repeat("é", 8), "a@b.c", ""},  // 128 bytes, 64 characters
      {repeat("a", 65), repeat("p", 7), "no-at-sign", "email=email;password=length;username=length"},
      {"", repeat("p", 1025), "a@b.c", "password=length;username=length"},
  };
  for (const auto& c : cases) {
    auth::UserCreateRequest body{c.username, c.password, c.email};
    EXPECT_EQ(codes(body.validate()), c.expected) << c.username;
  }
  // Login takes a password from 1 character up, unlike account creation with its minimum of 8, so
  // only an empty one is too short here. The errors are kept in a variable because the pointer
  // found next refers into them.
  const auto login_errors = auth::UserCredentials{"u", ""}.validate();
  const auto* failures = login_errors.find("password");
  // ASSERT ends the test on null, since the next line dereferences the pointer.
  ASSERT_NE(failures, nullptr);
  EXPECT_EQ(failures->at(0).text(), "Validation error: length [min: 1, max: 1024]");
  EXPECT_TRUE((auth::UserCredentials{"u", repeat("p", 1024)}).validate().empty());
  EXPECT_FALSE((auth::UserCredentials{"u", repeat("p", 1025)}).validate().empty());
  // A refused password never appears in the report.
  const auto refused = auth::UserPasswordUpdateRequest{"secret7"}.validate().report();
  // "secret7" has 7 characters, one below the minimum. Comparing the whole report, not a part of
  // it, makes sure that nothing but the limits is printed.
  EXPECT_EQ(refused, "password: Validation error: length [min: 8, max: 1024]");
}

TEST(AccountBodies, EmailRule) {
  const std::pair<std::string_view, bool> cases[] = {
      {"alice@localhost", true},
      {"a.b+c@mail.example.org", true},
      {"alice@[127.0.0.1]", true},
      {"alice@[::1]", true},
      {"alice@münchen.de", true},  // tried again in its ASCII form
      {"a@b@example.org", false},  // split at the last "@": the local part holds "@"
      {"alice", false},
      {"@example.org", false},
      {"alice@example..org", false},
      {"alice@-example.org", false},
      {"alice@example-.org", false},
      {"alice@", false},
      {"al ice@example.org", false},
      {"alice@[300.0.0.1]", false},
      {std::string_view("alice@example.org\0x", 19), false},
  };
  for (const auto& [email, valid] : cases) {
    // The string is built from the view and its length, so the embedded NUL of the last row
    // reaches the check.
    auth::UserUpdateRequest body{std::string(email)};
    EXPECT_EQ(body.validate().empty(), valid) << email;
  }
  auth::UserUpdateRequest bad{"nope"};
  // The brackets are empty because an email failure reports no parameters, so the refused address
  // is not in the text either.
  EXPECT_EQ(bad.validate().report(), "email: Validation error: email []");
}

TEST(AccountBodies, Parsing) {
  // The description is what is missing here; an absent required property is reported in the same
  // words as a null one.
  EXPECT_EQ(parse_message<auth::UserProfileUpdateRequest>(R"({"avatar":"x"})"),
            R"(Expected input type "string", found null. (occurred while parsing "UserProfileUpdateRequest"))");
  // An empty description still counts as present, so the body parses and only the omitted avatar
  // stays unset.
  EXPECT_FALSE(parse_ok<auth::UserProfileUpdateRequest>(R"({"description":""})").avatar);
  EXPECT_FALSE(parse_ok<auth::RefreshRequest>(R"({"token":"t"})").expires_on);
  EXPECT_FALSE(parse_ok<auth::RefreshRequest>(R"({"token":"t","expiresOn":null})").expires_on);
  // 01:00 at offset +01:00 is midnight UTC, so the result equals kTime only if the offset is
  // applied and not dropped.
  EXPECT_EQ(parse_ok<auth::RefreshRequest>(R"({"token":"t","expiresOn":"2026-01-02T01:00:00+01:00"})").expires_on,
            kTime);
  // Only the fixed start is compared, which leaves the wording after the colon free to change.
  EXPECT_TRUE(parse_message<auth::RefreshRequest>(R"({"token":"t","expiresOn":"soon"})")
                  .starts_with(R"(failed to parse "string_date-time": )"));
  // 513 characters is one over the limit and 512 is exactly on it. The count of 1 also shows that
  // the failure is filed under the name of the member.
  EXPECT_EQ(auth::UserProfileUpdateRequest{repeat("x", 513)}.validate().fields().count("description"), 1u);
  EXPECT_TRUE(auth::UserProfileUpdateRequest{repeat("x", 512)}.validate().empty());
}

TEST(AccountBodies, Writing) {
  // An unset email is written as null and not left out.
  EXPECT_EQ(text_of(to_json(auth::User{"alice", "server-a", std::nullopt, kTime})),
            R"({"dateCreated":")" + std::string(kTimeText) +
                R"(","email":null,"homeServer":"server-a","username":"alice"})");
  const identity::UserRef user{"alice", "server-a"};
  // One expected text serves both token types, whose bodies must serialize to the same JSON. The
  // keys are alphabetical, while the initialisers below follow the member order: token, its
  // expiry, refresh token, its expiry, user.
  const std::string tokens = R"({"expiresOn":")" + std::string(kTimeText) + R"(","refreshExpiresOn":")" +
                             std::string(kTimeText) +
                             R"(","refreshToken":"r","token":"t","user":{"homeServer":"server-a","username":"alice"}})";
  EXPECT_EQ(text_of(to_json(auth::BearerToken{"t", kTime, "r", kTime, user})), tokens);
  EXPECT_EQ(text_of(to_json(auth::DpopAccessToken{"t", kTime, "r", kTime, user})), tokens);
}

TEST(RoleBodies, PermissionListChecks) {
  using auth::Permission;
  using auth::PermissionEntity;
  struct Case {
    // Picks the request type that validates the row: true creates a server role, false updates a
    // community role. The two are held to different rules.
    bool server;
    std::string name;
    std::vector<Permission> permissions;
    std::string report;
  };
  const Case cases[] = {
      {true, "admins", {}, ""},
      {true, "admins", {{PermissionEntity::Channel, "view", "*/*"}}, ""},
      {true, "admins", {{PermissionEntity::Channel, "view", "*"}},
       "permissions: instance: instance is not valid for this entity on server roles"},
      {false, "mods", {{PermissionEntity::ServerSettings, "view", "*"}},
       "permissions: entity: entity is not valid for community roles"},
      {false, "mods", {{PermissionEntity::Community, "delete", "abc"}},
       "permissions: action: action is not valid for this entity on community roles"},
  };
  for (const auto& c : cases) {
    validation::ValidationErrors errors =
        c.server ? auth::CreateServerRoleRequest{c.name, std::nullopt, c.permissions}.validate()
                 : auth::UpdateCommunityRoleRequest{c.name, std::nullopt, c.permissions}.validate();
    EXPECT_EQ(errors.report(), c.report) << c.report;
  }
  // An empty name and a bad permission: two lines; the failure carries the submitted list.
  auto errors = auth::CreateCommunityRoleRequest{"", std::nullopt, {{PermissionEntity::User, "view", "*"}}}.validate();
  EXPECT_EQ(codes(errors), "name=length;permissions=permissions");
  // Refers into errors, so that variable has to stay alive and unchanged while the failure is
  // used.
  const auto& failure = errors.find("permissions")->at(0);
  ASSERT_EQ(failure.params.size(), 1u);
  // The parameter holds the submitted list as JSON text, with the entity under its lowercase name
  // and the keys in the order the writer uses. std::get throws if the value is of another type,
  // which would also fail the test.
  EXPECT_EQ(std::get<std::string>(failure.params[0].value), R"([{"action":"view","entity":"user","instance":"*"}])");
}

TEST(RoleBodies, Parsing) {
  // An empty permission list is accepted, whereas a missing one is refused, as the first row below
  // shows.
  auto body = parse_ok<auth::CreateServerRoleRequest>(R"({"name":"r","permissions":[]})");
  EXPECT_FALSE(body.description);
  EXPECT_TRUE(body.validate().empty());
  // Messages grow from the inside out: the innermost failure comes first and each enclosing type
  // adds its own "occurred while parsing". In the second row the first element is good, and the
  // second stops the parse at its entity, before its missing action and instance are reported.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"r"})",
       R"(Expected input type "list_Permission", found null. (occurred while parsing "CreateServerRoleRequest"))"},
      {R"({"name":"r","permissions":[{"entity":"user","action":"view","instance":"*"},{"entity":"Users"}]})",
       R"(Expected input type "PermissionEntity", found "Users". (occurred while parsing "Permission"))"
       R"( (occurred while parsing "list_Permission") (occurred while parsing "CreateServerRoleRequest"))"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(parse_message<auth::CreateServerRoleRequest>(json), message);
  // The id "1" parses and the second one fails the list. That one is a hyphenated UUID of 36
  // characters, while 128 bits need at most 22 base62 digits, so it is refused as too large and
  // not for its hyphens. The short "x-y" in the read cursor tests gets the invalid character
  // message instead.
  EXPECT_EQ(parse_message<auth::UserAssignedServerRolesUpdateRequest>(
                R"({"roleIds":["1","0189c3a2-7b4e-7c1d-8f00-123456789abc"]})"),
            R"(failed to parse "string_uuid7_base62": base62 value does not fit in 128 bits)"
            R"( (occurred while parsing "list_string_uuid7_base62"))"
            R"( (occurred while parsing "UserAssignedServerRolesUpdateRequest"))");
  // An empty id list parses, so a body may name no role at all.
  EXPECT_EQ(parse_ok<auth::UserAssignedCommunityRolesUpdateRequest>(R"({"roleIds":[]})").role_ids.size(), 0u);
}

TEST(RoleBodies, Writing) {
  // The second number is the low half of the id, so this id has the value 10. It is written as
  // "A", because the base62 digits run from 0 to 9 before the capital letters.
  auth::CommunityRole role{.id = uuid7::Uuid7::from_u64_pair(0, 10), .name = "m", .date_created = kTime};
  // The type is written although nothing above sets it, an unset description becomes null, and an
  // empty permission list becomes [].
  EXPECT_EQ(text_of(to_json(role)), R"({"dateCreated":")" + std::string(kTimeText) +
                                         R"(","description":null,"id":"A","name":"m","permissions":[],"type":"community"})");
  // A default role is enough here because only the type key is searched for; the rest of the text
  // is not compared.
  EXPECT_EQ(text_of(to_json(auth::ServerRole{})).find(R"("type":"server")") != std::string::npos, true);
}

TEST(ChannelBodies, Parsing) {
  using channels::CreateChannelRequest;
  // "ok" marks a body that parses. The first row names "voice" twice, so duplicates are no parse
  // error. Names are matched with their case, hence "Voice" fails, and the message shows the
  // offending value as JSON: a string in quotes, the number 1 without them. In the last row
  // "public" is false, a valid value, so the parse goes on to the missing list.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"general","public":true,"capabilities":["voice","voice","screenshare"]})", "ok"},
      {R"({"name":"general","public":true,"capabilities":["Voice"]})",
       R"(Expected input type "ChannelCapabilities", found "Voice". (occurred while parsing "list_ChannelCapabilities"))"
       R"( (occurred while parsing "CreateChannelRequest"))"},
      {R"({"name":"general","public":true,"capabilities":[1]})",
       R"(Expected input type "ChannelCapabilities", found 1. (occurred while parsing "list_ChannelCapabilities"))"
       R"( (occurred while parsing "CreateChannelRequest"))"},
      {R"({"name":"general","public":null,"capabilities":[]})",
       R"(Expected input type "boolean", found null. (occurred while parsing "CreateChannelRequest"))"},
      {R"({"name":"general","public":false})",
       R"(Expected input type "list_ChannelCapabilities", found null. (occurred while parsing "CreateChannelRequest"))"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(parse_message<CreateChannelRequest>(json), message);
  auto body = parse_ok<channels::UpdateChannelRequest>(R"({"name":"g","description":null,"public":true,"capabilities":["voice","voice"]})");
  EXPECT_FALSE(body.description);
  // Duplicates are kept and not merged, so code that uses the list must not take its entries to be
  // unique.
  EXPECT_EQ(body.capabilities.size(), 2u);
}

TEST(ChannelBodies, NameLengthAndCloseReason) {
  // 256 two-byte characters pass, so the limit counts characters; the next line goes one over it
  // with 257 one-byte characters.
  EXPECT_TRUE((channels::CreateChannelRequest{.name = repeat("é", 256)}).validate().empty());
  EXPECT_EQ(codes(channels::CreateChannelRequest{.name = repeat("a", 257)}.validate()), "name=length");
  // Comparing the whole error pins its bounds, 1 and 256, and the refused value it carries, here
  // the empty string.
  EXPECT_EQ(channels::CreateChannelRequest{.name = ""}.validate().find("name")->at(0),
            validation::ValidationError::length(1, 256, ""));

  using channels::ChannelCapabilities;
  const std::vector<ChannelCapabilities> none;
  const std::vector<ChannelCapabilities> two{ChannelCapabilities::Screenshare, ChannelCapabilities::Video};
  // A reason comes back only when the wanted capability is not in the list, and it ends in the
  // lowercase name of that capability. One that is present gives nullopt, as the Video lookup in
  // two shows.
  EXPECT_EQ(channels::channel_capability_close_reason(none, ChannelCapabilities::Video),
            "channel.capability_missing.video");
  EXPECT_EQ(channels::channel_capability_close_reason(two, ChannelCapabilities::Video), std::nullopt);
  EXPECT_EQ(channels::channel_capability_close_reason(two, ChannelCapabilities::Voice),
            "channel.capability_missing.voice");

  // The stored text keeps the order of the list, screenshare before video, and does not sort it
  // into the order of the schema's enum. Reading it back below has to give an equal vector, so the
  // order must survive both ways.
  EXPECT_EQ(channels::capabilities_to_stored(two), R"(["screenshare","video"])");
  EXPECT_EQ(channels::capabilities_to_stored(none), "[]");
  EXPECT_EQ(channels::capabilities_from_stored(R"(["screenshare","video"])"), two);
  // One unknown name fails the whole read; it is not skipped to leave an empty list.
  EXPECT_FALSE(channels::capabilities_from_stored(R"(["audio"])"));
}

TEST(ChannelBodies, Writing) {
  // The small id values make each written id a single base62 digit, easy to tell apart in the
  // expected text.
  channels::Channel channel{.id = uuid7::Uuid7::from_u64_pair(0, 1),
                            .community_id = uuid7::Uuid7::from_u64_pair(0, 2),
                            .name = "general",
                            .is_public = true,
                            .capabilities = {channels::ChannelCapabilities::Voice}};
  // is_public is written under the key "public". The sessions object is there even when nothing is
  // set: its list as [], the single video and voice sessions as null.
  EXPECT_EQ(text_of(to_json(channel)),
            R"({"capabilities":["voice"],"communityId":"2","description":null,"id":"1","name":"general",)"
            R"("public":true,"sessions":{"screenshares":[],"video":null,"voice":null}})");

  // Session ids are plain UUIDs and are written in hyphenated hex, unlike the base62 ids around
  // them. The bytes 0x8f, 0 come out as "8f00", so leading zeros must be kept.
  const PlainUuid session{{0x01, 0x89, 0xc3, 0xa2, 0x7b, 0x4e, 0x4c, 0x1d, 0x8f, 0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}};
  // The initialisers go by position: the community id (2) comes before the channel id (1), and in
  // the participant true is "muted" and false is "deafened". Swapping two members of the same type
  // would still compile and show only in the text below.
  channels::ChannelVoiceParticipantsResponse voice{
      uuid7::Uuid7::from_u64_pair(0, 2), uuid7::Uuid7::from_u64_pair(0, 1),
      {{"alice@a", session, "alice", "a", kTime, true, false, "c1"}}};
  EXPECT_EQ(text_of(to_json(voice)),
            R"({"channelId":"1","communityId":"2","participants":[{"connectionId":"c1","dateJoined":")" +
                std::string(kTimeText) +
                R"(","deafened":false,"homeServer":"a","muted":true,)"
                R"("sessionId":"0189c3a2-7b4e-4c1d-8f00-123456789abc","userRef":"alice@a","username":"alice"}]})");
  // A voice session without participants is still written as an object with an empty list; null is
  // kept for no session.
  channels::ChannelSessions sessions{.voice = channels::ChannelVoiceSession{session, {}}};
  EXPECT_EQ(text_of(to_json(sessions)),
            R"({"screenshares":[],"video":null,"voice":{"participants":[],"sessionId":"0189c3a2-7b4e-4c1d-8f00-123456789abc"}})");
}

TEST(ChatBodies, TextAndAttachmentRules) {
  // Each emoji takes 4 bytes, so this text is 131072 bytes long and passes only because the limit
  // of 32768 counts characters.
  EXPECT_TRUE(chat::CreateChatMessageRequest{{repeat("😀", 32768)}}.validate().empty());
  // Empty text is valid: the minimum is 0, as the error compared below also says.
  EXPECT_TRUE(chat::CreateChatMessageRequest{{""}}.validate().empty());
  auto errors = chat::UpdateDirectMessageRequest{{repeat("a", 32769)}}.validate();
  // The failure is filed under the path through the nested object, not under "text" alone. The
  // assertion guards the dereference that follows.
  ASSERT_NE(errors.find("message.text"), nullptr);
  EXPECT_EQ(errors.find("message.text")->at(0), validation::ValidationError::length(0, 32768, repeat("a", 32769)));

  struct Case {
    chat::ChatMessageAttachment attachment;
    std::string codes;
  };
  // Sizes run from 1 to 26214400, which is 25 * 1024 * 1024. The file name may be absent but not
  // empty, and takes up to 255 characters against 256 for the MIME type. The two failing rows
  // break all three limits at once, first from below and then from above.
  const Case cases[] = {
      {{"image/png", 1, std::nullopt}, ""},
      {{repeat("m", 256), 26214400, repeat("f", 255)}, ""},
      {{"", 0, ""}, "file_name=length;mime_type=length;size=range"},
      {{repeat("m", 257), 26214401, repeat("f", 256)}, "file_name=length;mime_type=length;size=range"},
  };
  for (const auto& c : cases) EXPECT_EQ(codes(c.attachment.validate()), c.codes) << c.attachment.size;
  // A range failure prints the refused value, unlike the password length reports above, which
  // print only the limits.
  EXPECT_EQ(chat::ChatMessageAttachment({"a", 0, std::nullopt}).validate().report(),
            "size: Validation error: range [min: 1, max: 26214400, value: 0]");
}

TEST(ChatBodies, StoredAttachment) {
  const chat::ChatMessageAttachment attachment{"image/png", 12, std::nullopt};
  // An unset file name is stored as null, yet reading also accepts a text without that key, as the
  // first row below shows.
  EXPECT_EQ(chat::attachment_to_stored(attachment), R"({"fileName":null,"mimeType":"image/png","size":12})");
  // Reading checks the shape and not the limits: 18446744073709551615 is 2^64 - 1, far above what
  // validate() allows, and is still read. The same row shows that the unknown key "x" is ignored.
  // A missing, negative, fractional or repeated size is refused, and so is an array in place of
  // the object.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"mimeType":"a","size":1})", true},
      {R"({"mimeType":"a","size":18446744073709551615,"fileName":"f","x":1})", true},
      {R"({"mimeType":"a"})", false},
      {R"({"mimeType":"a","size":-1})", false},
      {R"({"mimeType":"a","size":1.5})", false},
      {R"({"mimeType":"a","size":1,"size":2})", false},
      {R"([])", false},
  };
  for (const auto& [json, ok] : cases) {
    auto read = chat::attachment_from_stored(json);
    EXPECT_EQ(read.has_value(), ok) << json;
    // For the rows meant to fail, the message must contain the name of the struct; the rest of its
    // wording is left open.
    if (!ok && read.error().find("struct ChatMessageAttachment") == std::string::npos) ADD_FAILURE() << read.error();
  }
  // Keys are matched by name, so the JSON may list size first although the struct starts with the
  // MIME type.
  EXPECT_EQ(chat::attachment_from_stored(R"({"size":7,"mimeType":"t","fileName":"n"})"),
            (chat::ChatMessageAttachment{"t", 7, "n"}));
}

TEST(ChatBodies, Parsing) {
  // A null message fails at the property itself, so the expected type is the nested one and only
  // the outer body is named after it.
  EXPECT_EQ(parse_message<chat::CreateChatMessageRequest>(R"({"message":null})"),
            R"(Expected input type "ChatMessageText", found null. (occurred while parsing "CreateChatMessageRequest"))");
  // An empty object gets one level further than null: the missing text fails inside
  // ChatMessageText, which adds a second "occurred while parsing".
  EXPECT_EQ(parse_message<chat::UpdateChatMessageRequest>(R"({"message":{}})"),
            R"(Expected input type "string", found null. (occurred while parsing "ChatMessageText"))"
            R"( (occurred while parsing "UpdateChatMessageRequest"))");
  EXPECT_EQ(parse_ok<chat::CreateDirectMessageRequest>(R"({"message":{"text":"hi"}})").message.text, "hi");
}

TEST(ChatBodies, Writing) {
  chat::ChatMessage message{.id = uuid7::Uuid7::from_u64_pair(0, 3), .community_id = uuid7::Uuid7::from_u64_pair(0, 2),
                            .channel_id = uuid7::Uuid7::from_u64_pair(0, 1), .date_created = kTime,
                            .created_by = {"alice", "a"}, .message = {"hi"}};
  // The five members not set above (the attachment and the two dates and two users for editing and
  // deleting) are each written as null and not left out.
  EXPECT_EQ(text_of(to_json(message)),
            R"({"attachment":null,"channelId":"1","communityId":"2","createdBy":{"homeServer":"a","username":"alice"},)"
            R"("dateCreated":")" + std::string(kTimeText) +
                R"(","dateDeleted":null,"dateEdited":null,"deletedBy":null,"editedBy":null,"id":"3",)"
                R"("message":{"text":"hi"}})");
  // An empty page keeps both keys, with [] for the messages and null for the cursor.
  EXPECT_EQ(text_of(to_json(chat::ChatMessageListResponse{})), R"({"messages":[],"nextCursor":null})");
  chat::DirectMessage direct{.id = uuid7::Uuid7::from_u64_pair(0, 3), .room_id = uuid7::Uuid7::from_u64_pair(0, 4),
                             .date_created = kTime, .created_by = {"alice", "a"}, .message = {"hi"},
                             .attachment = chat::ChatMessageAttachment{"t", 5, std::nullopt}};
  // A set attachment becomes a nested object that keeps its own unset file name as null. A direct
  // message has a roomId where a channel message has its channel and community ids.
  EXPECT_EQ(text_of(to_json(direct)),
            R"({"attachment":{"fileName":null,"mimeType":"t","size":5},"createdBy":{"homeServer":"a","username":"alice"},)"
            R"("dateCreated":")" + std::string(kTimeText) +
                R"(","dateDeleted":null,"dateEdited":null,"deletedBy":null,"editedBy":null,"id":"3",)"
                R"("message":{"text":"hi"},"roomId":"4"})");
  // A default id is written as the single digit "0" and not as an empty string.
  EXPECT_EQ(text_of(to_json(chat::DirectMessageRoom{uuid7::Uuid7{}, "r", {"o", "a"}, {{"m", "b"}}})),
            R"({"id":"0","memberlist":[{"homeServer":"b","username":"m"}],"name":"r","owner":{"homeServer":"a","username":"o"}})");
}

TEST(DirectMessageBodies, RoomRequest) {
  using chat::CreateDirectMessageRoomRequest;
  // An empty name and an empty list are both fine, while a missing list and a null one give the
  // same message. A member must be an object: the short form "alice@a" is refused, and the message
  // names the element type before the list.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"","memberlist":[]})", "ok"},
      {R"({"name":"r"})",
       R"(Expected input type "list_UserRef", found null. (occurred while parsing "CreateDirectMessageRoomRequest"))"},
      {R"({"name":"r","memberlist":null})",
       R"(Expected input type "list_UserRef", found null. (occurred while parsing "CreateDirectMessageRoomRequest"))"},
      {R"({"name":"r","memberlist":["alice@a"]})",
       R"(Expected input type "UserRef", found "alice@a". (occurred while parsing "list_UserRef"))"
       R"( (occurred while parsing "CreateDirectMessageRoomRequest"))"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(parse_message<CreateDirectMessageRoomRequest>(json), message);

  EXPECT_TRUE((CreateDirectMessageRoomRequest{repeat("é", 256), {}}).validate().empty());
  // Member 0 is valid, so the indexes 1 and 2 prove that a path gives the position in the
  // submitted list and not a count of failures. An empty username and one holding "@" get
  // different codes.
  auto errors = CreateDirectMessageRoomRequest{repeat("a", 257), {{"alice", "a"}, {"", "b"}, {"c@d", "e"}}}.validate();
  EXPECT_EQ(codes(errors), "memberlist[1].username=length;memberlist[2].username=user_ref_at;name=length");
  // The minimum of 0 is why an empty room name passes, unlike a channel name with its minimum of
  // 1.
  EXPECT_EQ(errors.find("name")->at(0), validation::ValidationError::length(0, 256, repeat("a", 257)));
}

TEST(CommunityBodies, ParsingAndValidation) {
  using community::CreateCommunityRequest;
  // The first failure ends the parse, and fields are tried in the order of the type, not of the
  // JSON. The third row lacks an owner too, but its null isPrivate comes first; the fourth lacks
  // the name and more, and the name is reported. An incomplete owner fails one level down, in
  // UserRef.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"n","isPrivate":false,"allowsJoinRequests":true,"owner":{"username":"a","homeServer":"b"}})", "ok"},
      {R"({"name":"n","allowsJoinRequests":true,"owner":{"username":"a","homeServer":"b"}})",
       R"(Expected input type "boolean", found null. (occurred while parsing "CreateCommunityRequest"))"},
      {R"({"name":"n","isPrivate":null,"allowsJoinRequests":true})",
       R"(Expected input type "boolean", found null. (occurred while parsing "CreateCommunityRequest"))"},
      // name is missing and so is owner: name is reported.
      {R"({"isPrivate":true})",
       R"(Expected input type "string", found null. (occurred while parsing "CreateCommunityRequest"))"},
      {R"({"name":"n","isPrivate":false,"allowsJoinRequests":true,"owner":{"username":"a"}})",
       R"(Expected input type "string", found null. (occurred while parsing "UserRef"))"
       R"( (occurred while parsing "CreateCommunityRequest"))"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(parse_message<CreateCommunityRequest>(json), message);
  auto update = parse_ok<community::UpdateCommunityRequest>(
      R"({"name":"n","description":"","isPrivate":false,"allowsJoinRequests":true,"owner":{"username":"a","homeServer":"b"},"icon":null})");
  // A given empty string stays "" and does not turn into an unset value; the explicit null for the
  // icon does.
  EXPECT_EQ(update.description, "");
  EXPECT_FALSE(update.icon);

  // The owner is validated together with the name, each failure under a path that starts with
  // "owner.". That path says home_server although the JSON key is homeServer.
  auto errors = CreateCommunityRequest{.name = "", .owner = {"a@x", std::string(257, 'h')}}.validate();
  EXPECT_EQ(codes(errors), "name=length;owner.home_server=length;owner.username=user_ref_at");
  EXPECT_TRUE((CreateCommunityRequest{.name = repeat("é", 256), .owner = {"a", "b"}}).validate().empty());
}

TEST(CommunityBodies, Writing) {
  community::Community body{.id = uuid7::Uuid7::from_u64_pair(0, 1), .name = "n", .owner = {"a", "b"},
                            .home_server = "b"};
  // Members not named above show their defaults: the two flags as false, the description and icon
  // as null.
  EXPECT_EQ(text_of(to_json(body)),
            R"({"allowsJoinRequests":false,"description":null,"homeServer":"b","icon":null,"id":"1",)"
            R"("isPrivate":false,"name":"n","owner":{"homeServer":"b","username":"a"}})");
}

TEST(ReadCursorBodies, Parsing) {
  using read_cursor::ChannelReadCursorBatchRequest;
  // A batch without updates parses to an empty list and is no error.
  EXPECT_TRUE(parse_ok<ChannelReadCursorBatchRequest>(R"({"updates":[]})").updates.empty());
  // The first update is complete, but the second lacks its lastReadMessageId, and that fails the
  // whole batch. The message names the element type and the list but not the position of the bad
  // element.
  EXPECT_EQ(parse_message<ChannelReadCursorBatchRequest>(
                R"({"updates":[{"communityId":"1","channelId":"2","lastReadMessageId":"3"},)"
                R"({"communityId":"1","channelId":"2"}]})"),
            R"(Expected input type "string_uuid7_base62", found null. (occurred while parsing "ChannelReadCursorUpdate"))"
            R"( (occurred while parsing "list_ChannelReadCursorUpdate"))"
            R"( (occurred while parsing "ChannelReadCursorBatchRequest"))");
  // "x-y" is a string, so its JSON type is right and its content is at fault: the hyphen is no
  // base62 digit. Such failures start with "failed to parse", while a wrong or missing JSON type
  // gives "Expected input type".
  EXPECT_EQ(parse_message<read_cursor::DirectMessageReadCursorBatchRequest>(
                R"({"updates":[{"roomId":"x-y","lastReadMessageId":"3"}]})"),
            R"(failed to parse "string_uuid7_base62": invalid base62 character in UUID7 id)"
            R"( (occurred while parsing "DirectMessageReadCursorUpdate"))"
            R"( (occurred while parsing "list_DirectMessageReadCursorUpdate"))"
            R"( (occurred while parsing "DirectMessageReadCursorBatchRequest"))");
  // 7 is no object, so the update type is the expected one and adds no level of its own; the trail
  // starts at the list.
  EXPECT_EQ(parse_message<read_cursor::DirectMessageReadCursorBatchRequest>(R"({"updates":[7]})"),
            R"(Expected input type "DirectMessageReadCursorUpdate", found 7.)"
            R"( (occurred while parsing "list_DirectMessageReadCursorUpdate"))"
            R"( (occurred while parsing "DirectMessageReadCursorBatchRequest"))");
}

TEST(ReadCursorBodies, Writing) {
  // One id fills all the id members, so these texts check keys and formats and not which id goes
  // where.
  const auto id = uuid7::Uuid7::from_u64_pair(0, 5);
  EXPECT_EQ(text_of(to_json(read_cursor::ChannelUnreadEntry{id, id, true, 3, id})),
            R"({"channelId":"5","communityId":"5","hasUnread":true,"latestMessageId":"5","unreadCount":3})");
  // The count is signed, and a negative one is written unchanged, neither clamped to 0 nor
  // refused.
  EXPECT_EQ(text_of(to_json(read_cursor::DirectMessageUnreadEntry{id, false, -2, id})),
            R"({"hasUnread":false,"latestMessageId":"5","roomId":"5","unreadCount":-2})");
}

TEST(ServerBodies, PatchSettings) {
  struct Case {
    std::optional<std::string> name, description;
    std::string codes;
  };
  // nullopt stands for a property that was not sent and is not checked. A given "" fails for the
  // name but passes for the description. The third row sits on both upper limits with two-byte
  // characters, and the last goes one over each.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "", ""},
      {repeat("é", 256), repeat("é", 512), ""},
      {"", std::nullopt, "name=length"},
      {repeat("a", 257), repeat("a", 513), "description=length;name=length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codes((server::PatchServerSettingsRequest{c.name, c.description}).validate()), c.codes);
  }
  // The missing lower bound is kept as nullopt in the error and is not turned into 0.
  EXPECT_EQ((server::PatchServerSettingsRequest{std::nullopt, repeat("a", 513)}).validate().find("description")->at(0),
            validation::ValidationError::length(std::nullopt, 512, repeat("a", 513)));
  EXPECT_FALSE(parse_ok<server::PatchServerSettingsRequest>(R"({"name":null})").name);
  // The values go in as version, domain, name, description; the keys come out alphabetically.
  EXPECT_EQ(text_of(to_json(server::ServerInfoResponse{"v", "d", "n", "s"})),
            R"({"description":"s","domain":"d","name":"n","version":"v"})");
}

TEST(RecruitmentBodies, ParsingValidationAndWriting) {
  using recruitment::UpdateCommunityJoinRecruitmentRequest;
  // Each entry is a piece of JSON put into the body as it stands, so it brings its own quotes and
  // can also be a number or null. State names must match exactly: lowercase and a leading space
  // are both refused, and the message repeats the piece unchanged.
  for (std::string_view state : {R"("accepted")", "1", "null", R"(" ACCEPTED")"}) {
    EXPECT_EQ(parse_message<UpdateCommunityJoinRecruitmentRequest>(std::string(R"({"state":)") + std::string(state) + "}"),
              "Expected input type \"CommunityJoinRecruitmentState\", found " + std::string(state) +
                  ". (occurred while parsing \"UpdateCommunityJoinRecruitmentRequest\")");
  }
  EXPECT_EQ(parse_ok<UpdateCommunityJoinRecruitmentRequest>(R"({"state":"PENDING"})").state,
            recruitment::CommunityJoinRecruitmentState::Pending);
  // A user inside the invite is checked like any other, with its failure filed under the "user."
  // prefix.
  EXPECT_EQ(codes(recruitment::CreateCommunityJoinInviteRequest{{"", "b"}}.validate()), "user.username=length");

  recruitment::CommunityJoinInvite invite{uuid7::Uuid7::from_u64_pair(0, 9), {"a", "b"},
                                          {uuid7::Uuid7::from_u64_pair(0, 1), "c"},
                                          recruitment::CommunityJoinRecruitmentState::Accepted, kTime};
  // Serves the invite and the request alike, since both must serialize to the same JSON.
  const std::string expected = R"({"community":{"homeServer":"c","id":"1"},"dateExpires":")" + std::string(kTimeText) +
                               R"(","id":"9","state":"ACCEPTED","user":{"homeServer":"b","username":"a"}})";
  EXPECT_EQ(text_of(to_json(invite)), expected);
  // Copied member by member from the invite, so a difference in the two texts can only come from
  // how the types are written.
  recruitment::CommunityJoinRequest request{invite.id, invite.user, invite.community, invite.state, invite.date_expires};
  EXPECT_EQ(text_of(to_json(request)), expected);
}

TEST(BodySchemas, RequiredListsAndReferences) {
  openapi::SchemaRegistry registry;
  // Registering a type also brings in the types it refers to: ChannelSessions, VoiceParticipant,
  // Permission and the enums are looked up below without being registered here by name.
  channels::Channel::register_schema(registry);
  channels::CreateChannelRequest::register_schema(registry);
  federation::FederatedServerDetail::register_schema(registry);
  auth::CreateServerRoleRequest::register_schema(registry);

  const auto* request = registry.find("CreateChannelRequest");
  ASSERT_NE(request, nullptr);
  // The description is optional and so not listed. The order is that of the fields, not the
  // alphabetical one of the written JSON.
  EXPECT_EQ(request->required, (std::vector<std::string>{"name", "public", "capabilities"}));
  // Index 3 is the capabilities list: the array is described in place, while its items refer to
  // the enum by name. Properties are found by position here, so a field added before this one
  // moves the index.
  EXPECT_EQ(request->properties.at(3).second.inline_record->items->ref_name, "ChannelCapabilities");
  EXPECT_EQ(registry.find("ChannelCapabilities")->enum_values,
            (std::vector<std::string>{"voice", "video", "screenshare"}));

  const auto* channel = registry.find("Channel");
  EXPECT_EQ(channel->properties.at(6).first, "sessions");
  // An object member is a reference by name and not an inline copy of its schema.
  EXPECT_EQ(channel->properties.at(6).second.ref_name, "ChannelSessions");
  EXPECT_EQ(channel->properties.at(0).second.inline_record->description,
            "Base62-encoded UUID (u128 from RFC UUID wire bytes, MSB first).");
  const auto* sessions = registry.find("ChannelSessions");
  ASSERT_NE(sessions, nullptr);
  // Video and voice are optional and so not required, even though the writer puts them out as null
  // when unset.
  EXPECT_EQ(sessions->required, std::vector<std::string>{"screenshares"});
  ASSERT_NE(registry.find("VoiceParticipant"), nullptr);
  EXPECT_EQ(registry.find("VoiceParticipant")->properties.at(1).second.inline_record->format, "uuid");

  EXPECT_EQ(registry.find("FederatedServerDetail")->required,
            (std::vector<std::string>{"domain", "inbound", "outbound", "dateCreated", "dateUpdated"}));
  EXPECT_EQ(registry.find("FederatedServerInboundState")->enum_values,
            (std::vector<std::string>{"PENDING", "FEDERATED", "SUSPENDED"}));
  EXPECT_EQ(registry.find("Permission")->required, (std::vector<std::string>{"entity", "action", "instance"}));
  // Adding or removing a permission entity changes this count.
  EXPECT_EQ(registry.find("PermissionEntity")->enum_values.size(), 15u);
  // Checked last so that it covers all four registrations, including the types they share.
  EXPECT_FALSE(registry.error());
}
