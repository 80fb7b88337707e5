/*
 * Pins the permission vocabulary and the rules that decide which permissions a server role or a
 * community role may hold. A permission is an entity, an action and an instance: the first tests
 * check those parts alone, the later ones check instance syntax per role kind, whole lists, and
 * the rewriting of instances to one community. For community roles the order matters:
 * normalisation comes first, then the list check scoped to that community. The validators of lists
 * return an empty optional on success, so EXPECT_FALSE on them means the list was accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/auth.hpp"
#include "models/permission_validity.hpp"

namespace {

using namespace vostrel_models::auth;
using namespace vostrel_models::auth::permission_validity;
using vostrel_models::uuid7::Uuid7;
using E = PermissionEntity;

// Ids in the three forms the instances accept.
const std::string kHyphenated = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
// The same 128-bit value as kHyphenated, split into its high and low halves, so both constants
// name one id.
const std::string kBase62 = Uuid7::from_u64_pair(0x0190a1b2c3d47e5fULL, 0x8a6b7c8d9e0f1a2bULL).to_base62();

TEST(PermissionEntity, NamesAndVocabulary) {
  const char* names[] = {"user",
                         "community",
                         "serverRole",
                         "communityRole",
                         "communityMember",
                         "communityRecruitment",
                         "channel",
                         "channelVoice",
                         "channelVideo",
                         "channelScreenshare",
                         "channelChat",
                         "directMessage",
                         "events",
                         "serverSettings",
                         "federatedServer"};
  ASSERT_EQ(all_permission_entities().size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) {
    const E entity = all_permission_entities()[i];
    // The enum's numeric value must equal the position in the list. An entity inserted in the
    // middle shifts the later ones and fails here.
    EXPECT_EQ(static_cast<std::size_t>(entity), i);
    EXPECT_EQ(entity_name(entity), names[i]);
    EXPECT_EQ(entity_from_name(names[i]), entity);
  }
  // Name lookup is exact: a different first letter, snake case or a plural finds nothing.
  EXPECT_FALSE(entity_from_name("ChannelChat"));
  EXPECT_FALSE(entity_from_name("channel_chat"));
  EXPECT_FALSE(entity_from_name("users"));
  EXPECT_EQ(entity_actions(E::ChannelChat).size(), 5u);
  // Reads by index, so the order of an entity's actions is pinned too, not just the set.
  EXPECT_EQ(entity_actions(E::User)[4], "setPassword");
}

TEST(Permission, Validate) {
  struct Case {
    Permission permission;
    std::string report;
  };
  // An action that fails its length check is not also looked up in the vocabulary: 513 characters
  // give the length failure alone. The instance is still checked after that, so one report can
  // hold both lines. For the instance, 512 characters pass, while 513 and the empty text fail.
  const Case cases[] = {
      {{E::ChannelChat, "postSelf", "*"}, ""},
      {{E::User, "View", "*"}, "action: action is not valid for this entity"},
      {{E::User, "setProfile", "*"}, ""},
      {{E::ServerRole, "assign", "*"}, ""},
      {{E::CommunityRole, "assign", "*"}, ""},
      {{E::Community, "assign", "*"}, "action: action is not valid for this entity"},
      {{E::CommunityRole, "view", "*"}, "action: action is not valid for this entity"},
      {{E::CommunityMember, "view", "*"}, "action: action is not valid for this entity"},
      {{E::User, std::string(513, 'v'), ""},
       "action: action length invalid\ninstance: instance length invalid"},
      {{E::User, "", "*"}, "action: action length invalid"},
      {{E::User, "view", std::string(512, 'i')}, ""},  // the instance syntax is not looked at
      {{E::User, "view", std::string(513, 'i')}, "instance: instance length invalid"},
  };
  for (const auto& c : cases) {
    // Comparing the whole report also catches a failure that should not have been added.
    EXPECT_EQ(c.permission.validate().report(), c.report)
        << entity_name(c.permission.entity) << " " << c.permission.action;
  }
}

TEST(Permission, DedupeKeepsFirstOccurrenceInOrder) {
  const std::vector<Permission> list = {
      {E::User, "view", "*"},       {E::Channel, "view", "a/*"}, {E::User, "view", "*"},
      {E::Community, "view", "*"},  {E::Channel, "view", "a/*"}, {E::User, "view", "x"},
      {E::ServerRole, "view", "*"},
  };
  const std::vector<Permission> expected = {
      {E::User, "view", "*"}, {E::Channel, "view", "a/*"},  {E::Community, "view", "*"},
      {E::User, "view", "x"}, {E::ServerRole, "view", "*"},
  };
  EXPECT_EQ(dedupe_permissions(list), expected);
  EXPECT_TRUE(dedupe_permissions({}).empty());
}

TEST(PermissionValidity, Ids) {
  struct Case {
    std::string text;
    bool id;
  };
  // An id may be base62 or one of several UUID spellings: hyphenated, 32 bare hex digits, braced,
  // urn:uuid, and upper case. Short texts such as "abc" and "0" count because they are valid
  // base62 numbers. Twenty-two 'z' digits are in the alphabet but exceed 128 bits, and "a-b" fits
  // neither form.
  const Case cases[] = {
      {kHyphenated, true},
      {kBase62, true},
      {"0190a1b2c3d47e5f8a6b7c8d9e0f1a2b", true},
      {"{" + kHyphenated + "}", true},
      {"urn:uuid:" + kHyphenated, true},
      {"0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B", true},
      {"abc", true},
      {"0", true},
      {std::string(22, 'z'), false},
      {"", false},
      {"alice@server-a", false},
      {"a-b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segment_is_id_wire(c.text), c.id) << c.text;
    EXPECT_EQ(segment_is_id_wire_or_star(c.text), c.id) << c.text;
  }
  // The star is the one text here on which the two functions differ.
  EXPECT_FALSE(segment_is_id_wire("*"));
  EXPECT_TRUE(segment_is_id_wire_or_star("*"));

  // A path needs exactly two segments, each an id or a single star. An empty segment fails
  // wherever it stands, and "**" is neither an id nor a star.
  const std::pair<std::string, bool> paths[] = {
      {"*/*", true},          {"abc/def", true}, {kHyphenated + "/*", true},
      {"*/" + kBase62, true}, {"a/b/c", false},  {"x/", false},
      {"/x", false},          {"*", false},      {"a//b", false},
      {"**/*", false},
  };
  for (const auto& [text, expected] : paths) {
    EXPECT_EQ(instance_is_two_segment_path(text), expected) << text;
  }
}

TEST(PermissionValidity, InstanceSyntaxByRoleKind) {
  struct Case {
    E entity;
    std::string instance;
    bool on_server;
    bool on_community;
  };
  // The third argument of the validator is true for server roles and false for community roles.
  // Channel entities need a two-segment path under both, so a lone "*" fails. For CommunityRole
  // and CommunityMember a bare "*" is accepted on server roles only, while Community takes it on
  // both. Base62 skips leading zeros, so 513 zeros still spell nil; the last case pins that such
  // an instance is refused all the same.
  const Case cases[] = {
      {E::User, "*", true, false},
      {E::User, "alice@server-a", false, false},
      {E::User, kBase62, false, false},
      {E::Events, "*", true, false},
      {E::Community, "*", true, true},
      {E::Community, kHyphenated, true, true},
      {E::CommunityRole, "*", true, false},
      {E::CommunityRole, kBase62, true, true},
      {E::CommunityMember, "*", true, false},
      {E::CommunityRecruitment, kHyphenated, true, true},
      {E::Channel, "*", false, false},
      {E::Channel, "*/*", true, true},
      {E::ChannelChat, kBase62 + "/" + kHyphenated, true, true},
      {E::ChannelVoice, "a/b/c", false, false},
      {E::Community, "", false, false},
      {E::Community, std::string(513, '0'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_permission_instance(c.entity, c.instance, true), c.on_server)
        << entity_name(c.entity) << " " << c.instance;
    EXPECT_EQ(validate_permission_instance(c.entity, c.instance, false), c.on_community)
        << entity_name(c.entity) << " " << c.instance;
  }
}

TEST(PermissionValidity, CommunityRoleCheckOfOnePermission) {
  struct Case {
    Permission permission;
    std::string report;
  };
  // The cases fix the order of the checks. An action unknown to the entity is reported first, so
  // ServerSettings "edit" gets the general message, while the known "view" gets as far as the
  // entity check. Community "delete" passes both and stops at the actions allowed on community
  // roles.
  const Case cases[] = {
      {{E::CommunityRole, "create", "*"},
       "instance: instance is not valid for this entity on community roles"},
      {{E::CommunityRole, "create", kBase62}, ""},
      {{E::Community, "delete", kBase62}, "action: action is not valid for this entity on community roles"},
      {{E::Community, "update", "*"}, ""},
      {{E::ServerSettings, "view", "*"}, "entity: entity is not valid for community roles"},
      {{E::ServerSettings, "edit", "*"}, "action: action is not valid for this entity"},
      {{E::ChannelChat, "deleteAny", "*/*"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_permission_for_community_role(c.permission).report(), c.report)
        << entity_name(c.permission.entity) << " " << c.permission.action;
  }
}

TEST(PermissionValidity, ListChecksReportFirstFailingPermissionOnly) {
  // An empty list passes, and with nothing to compare the community text need not be an id.
  EXPECT_FALSE(validate_server_permission_list({}));
  EXPECT_FALSE(validate_community_permission_list({}));
  EXPECT_FALSE(validate_community_permission_list_for_community("C", {}));

  // The second entry fails on its instance and the third would fail on its action. The result
  // carries the second entry's text only.
  const std::vector<Permission> server_list = {
      {E::User, "view", "*"},
      {E::User, "view", "alice@server-a"},
      {E::User, "fly", "*"},
  };
  const auto server = validate_server_permission_list(server_list);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->code, "permissions");
  EXPECT_EQ(server->text(), "instance: instance is not valid for this entity on server roles");
  EXPECT_FALSE(validate_server_permission_list(std::vector<Permission>{{E::Channel, "view", "*/*"}}));

  // Here the second entry fails by action; the third, whose entity no community role may hold,
  // does not show in the text.
  const std::vector<Permission> community_list = {
      {E::Channel, "view", "*/*"},
      {E::Community, "create", "*"},
      {E::User, "view", "*"},
  };
  const auto community = validate_community_permission_list(community_list);
  ASSERT_TRUE(community);
  EXPECT_EQ(community->code, "permissions");
  EXPECT_EQ(community->text(), "action: action is not valid for this entity on community roles");

  // Stopping at the first failing permission does not cut its own report short: both of its lines
  // are returned.
  const std::vector<Permission> two_failures = {{E::User, std::string(513, 'x'), ""}};
  EXPECT_EQ(validate_community_permission_list(two_failures)->text(),
            "action: action length invalid\ninstance: instance length invalid");
}

TEST(PermissionValidity, NormalisationAndScoping) {
  // A community different from the one in x and y, so a rewritten instance can be told from one
  // left alone.
  const std::string c = Uuid7::from_u64_pair(0, 123456789).to_base62();
  const std::string x = kBase62;
  const std::string y = kHyphenated;
  struct Case {
    Permission in;
    std::string instance;
  };
  const Case cases[] = {
      {{E::ChannelChat, "postSelf", "*"}, c + "/*"},
      {{E::ChannelChat, "postSelf", x + "/" + y}, c + "/" + y},
      {{E::ChannelChat, "postSelf", x + "/" + y + "/z"}, c + "/*"},
      {{E::Channel, "view", "*/*"}, c + "/*"},
      {{E::ChannelVoice, "connect", "bad"}, c + "/*"},
      {{E::CommunityRole, "create", "*"}, c},
      {{E::Community, "view", "anything at all"}, c},
      {{E::CommunityMember, "create", x}, c},
      {{E::CommunityRecruitment, "view", ""}, c},
      {{E::User, "view", "*"}, "*"},
      {{E::Events, "view", "x/y"}, "x/y"},
  };
  std::vector<Permission> list;
  for (const auto& k : cases) list.push_back(k.in);
  const std::vector<Permission> normalized = normalize_community_role_permissions(c, list);
  // Normalising keeps the length and order of the list, which lets the loop match results to cases
  // by index.
  ASSERT_EQ(normalized.size(), std::size(cases));
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    EXPECT_EQ(normalized[i].entity, cases[i].in.entity);
    EXPECT_EQ(normalized[i].action, cases[i].in.action);
    EXPECT_EQ(normalized[i].instance, cases[i].instance) << i;
    // After normalising, the entities a community role may hold are scoped to c and the others are
    // not.
    const bool server_only = !is_community_role_entity(normalized[i].entity);
    EXPECT_EQ(permission_instance_scoped_to_community(normalized[i].entity, normalized[i].instance, c),
              !server_only)
        << i;
  }

  // Not scoped: another community's id, a wildcard in the community segment, and a channel
  // instance without its second segment. Naming one channel under c is enough.
  EXPECT_FALSE(permission_instance_scoped_to_community(E::Community, x, c));
  EXPECT_FALSE(permission_instance_scoped_to_community(E::Channel, "*/*", c));
  EXPECT_FALSE(permission_instance_scoped_to_community(E::Channel, c, c));
  EXPECT_TRUE(permission_instance_scoped_to_community(E::Channel, c + "/" + y, c));

  // The community role store's sequence: normalise, then the scoped list check.
  const std::vector<Permission> role = {{E::CommunityRole, "create", "*"}, {E::Channel, "view", "*/*"}};
  EXPECT_FALSE(
      validate_community_permission_list_for_community(c, normalize_community_role_permissions(c, role)));
  // Without normalising, the first permission's "*" already fails the syntax for community roles,
  // so the message is about syntax and not about scope.
  const auto unscoped = validate_community_permission_list_for_community(c, role);
  ASSERT_TRUE(unscoped);
  EXPECT_EQ(unscoped->text(), "instance: instance is not valid for this entity on community roles");
  // Well-formed for a community role but naming another community, so this one gets as far as the
  // scope check.
  const std::vector<Permission> other = {{E::Channel, "view", x + "/*"}};
  EXPECT_EQ(validate_community_permission_list_for_community(c, other)->text(),
            "instance: instance is not scoped to this community");
  // Normalising does not drop entities that community roles may not hold, so the list check after
  // it is still needed to refuse them.
  const std::vector<Permission> user = {{E::User, "view", "*"}};
  EXPECT_EQ(validate_community_permission_list_for_community(c, normalize_community_role_permissions(c, user))
                ->text(),
            "entity: entity is not valid for community roles");
}

TEST(PermissionValidity, OwnerGrants) {
  const Uuid7 id = Uuid7::from_u64_pair(0x0190a1b2c3d47e5fULL, 0x8a6b7c8d9e0f1a2bULL);
  const std::string c = id.to_base62();
  const std::string ch = c + "/*";
  const std::vector<Permission> expected = {
      {E::CommunityRole, "create", c},
      {E::CommunityRole, "update", c},
      {E::CommunityRole, "delete", c},
      {E::CommunityRole, "assign", c},
      {E::Community, "view", c},
      {E::Community, "update", c},
      {E::CommunityMember, "create", c},
      {E::CommunityMember, "delete", c},
      {E::CommunityRecruitment, "view", c},
      {E::CommunityRecruitment, "create", c},
      {E::CommunityRecruitment, "update", c},
      {E::CommunityRecruitment, "delete", c},
      {E::Channel, "view", ch},
      {E::Channel, "create", ch},
      {E::Channel, "update", ch},
      {E::Channel, "delete", ch},
      {E::ChannelVoice, "connect", ch},
      {E::ChannelVideo, "connect", ch},
      {E::ChannelScreenshare, "broadcast", ch},
      {E::ChannelScreenshare, "view", ch},
      {E::ChannelChat, "postSelf", ch},
      {E::ChannelChat, "editSelf", ch},
      {E::ChannelChat, "deleteSelf", ch},
      {E::ChannelChat, "editAny", ch},
      {E::ChannelChat, "deleteAny", ch},
  };
  const auto grants = community_owner_virtual_permissions(id);
  EXPECT_EQ(grants, expected);
  // The grants are exactly what a community role of that community may hold.
  EXPECT_FALSE(validate_community_permission_list_for_community(c, grants));

  for (const auto& grant : community_owner_virtual_permissions(Uuid7::nil())) {
    EXPECT_TRUE(grant.instance == "0" || grant.instance == "0/*") << grant.instance;
  }
}

}  // namespace
