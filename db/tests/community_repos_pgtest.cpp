// The community repositories against PostgreSQL: communities with their default role, role
// grants and assignments, memberships, channels and who may view a channel.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "db/channel.hpp"
#include "db/community.hpp"
#include "db/community_member.hpp"
#include "db/community_role.hpp"
#include "db/tests/pg_fixture.hpp"
#include "models/permission_validity.hpp"

namespace vostrel_db {
namespace {

using testing::lit;
using testing::run;
using testing::sql;
using vostrel_models::auth::CreateCommunityRoleRequest;
using vostrel_models::auth::Permission;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::auth::UpdateCommunityRoleRequest;
using vostrel_models::channels::ChannelCapabilities;
using vostrel_models::channels::CreateChannelRequest;
using vostrel_models::channels::UpdateChannelRequest;
using vostrel_models::identity::UserProfile;
using vostrel_models::identity::UserProfileStatus;
using vostrel_models::identity::UserRef;
using vostrel_models::uuid7::Uuid7;
namespace cm = community;
namespace cr = community_role;
namespace mem = community_member;
namespace ch = channel;

// Every user and community in this file lives on this one home server, so ref(), user() and
// community() agree on the text that names a user.
constexpr const char* kHome = "cr.test";

std::string ref(const std::string& name) { return name + "@" + kHome; }
// A user with a profile row (unless `profile` is false).
void user(const std::string& name, bool profile = true) {
  // No user reference is passed here, yet later rows name this user as ref(name), so both must be
  // built from the same name and kHome. The name lands inside a quoted SQL literal and must hold
  // no single quote.
  sql(fmt::format("INSERT INTO users (username, home_server, date_created) VALUES ('{}', '{}', now())", name, kHome));
  // Leaving the profile out gives a user who can join a community but is absent from the lists of
  // profiles.
  if (profile) sql(fmt::format("INSERT INTO user_profiles (user_ref) VALUES ('{}')", ref(name)));
}

// The owner must already exist, since the insert fails for an owner that names no user. The owner
// is not made a member: a test that needs that calls join() as well.
Uuid7 community(const std::string& name, const std::string& owner, bool is_private = false,
                std::optional<std::string> description = std::nullopt) {
  // EXPECT is used because gtest's ASSERT macros issue a plain return, which a function with a
  // return value cannot contain. The streamed error text is evaluated only when the check fails.
  auto id = run(cm::insert_community(testing::pool(), name, description, is_private, false, ref(owner), kHome));
  EXPECT_TRUE(id) << id.error().text();
  return *id;
}

// Only an error fails the check. The bool inside the result, false for someone who is already a
// member, is not looked at. ASSERT leaves this helper alone, so the calling test runs on after a
// failure.
void join(const Uuid7& c, const std::string& name) {
  auto added = run(mem::insert_community_member(testing::pool(), c, ref(name)));
  ASSERT_TRUE(added) << added.error().text();
}


// The order of the profiles is kept, so comparing the result with a list checks the sorting of the
// query as well as its contents.
std::vector<std::string> names(const std::vector<UserProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.user.to_at_string());
  return out;
}

Permission grant(PermissionEntity entity, std::string action, std::string instance) {
  return Permission{entity, std::move(action), std::move(instance)};
}

// The two communities have separate parts: the private one is read and updated, while the public
// one serves the listing and is then deleted.
TEST(CommunityRepo, CreationReadsUpdatesAndDeletion) {
  user("co_owner");
  user("co_other");
  const auto id = community("Co Zulu", "co_owner", true);
  const auto alpha = community("Co Alpha", "co_owner", false, "second");

  // The default role comes with the community, and no member row.
  auto roles = run(cr::list_community_roles(testing::pool(), id));
  ASSERT_TRUE(roles) << roles.error().text();
  ASSERT_EQ(roles->size(), 1u);
  // The nil id stands for the default role in each community, so a role id identifies a role only
  // together with its community id.
  EXPECT_TRUE((*roles)[0].id.is_nil());
  EXPECT_EQ((*roles)[0].name, "Default Role");
  EXPECT_EQ((*roles)[0].description, std::nullopt);
  ASSERT_EQ((*roles)[0].permissions.size(), 1u);
  EXPECT_EQ((*roles)[0].permissions[0], grant(PermissionEntity::Community, "view", id.to_base62()));
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM community_members WHERE community_id = " + lit(id)), 0);

  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a row was found. An id without a row is therefore a success holding nothing, as the next read
  // shows.
  auto read = run(cm::get_community_by_id(testing::pool(), id));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->name, "Co Zulu");
  EXPECT_TRUE((*read)->is_private);
  EXPECT_EQ((*read)->owner.to_at_string(), ref("co_owner"));
  EXPECT_EQ((*read)->icon_url, std::nullopt);
  auto missing = run(cm::get_community_by_id(testing::pool(), Uuid7::generate()));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto owner = run(cm::get_community_owner_ref(testing::pool(), id));
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, ref("co_owner"));
  auto no_owner = run(cm::get_community_owner_ref(testing::pool(), Uuid7::generate()));
  ASSERT_TRUE(no_owner);
  EXPECT_EQ(*no_owner, std::nullopt);

  // An icon marker is set only when given; an update without one keeps it.
  auto with_icon = run(cm::update_community(testing::pool(), id, "Co Zulu", std::string("d"), true, true,
                                            ref("co_other"), std::string("communities/x/icon.jpg")));
  ASSERT_TRUE(with_icon);
  // The update reports the number of rows it changed, not the community itself, which is why the
  // state is checked with a fresh read further down.
  EXPECT_EQ(*with_icon, 1u);
  auto without_icon = run(
      cm::update_community(testing::pool(), id, "Co Zulu 2", std::nullopt, false, false, ref("co_other"), {}));
  ASSERT_TRUE(without_icon);
  read = run(cm::get_community_by_id(testing::pool(), id));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->name, "Co Zulu 2");
  // Unlike the icon marker, the description is overwritten even when none is given: the first
  // update stored "d", and the second cleared it.
  EXPECT_EQ((*read)->description, std::nullopt);
  EXPECT_EQ((*read)->owner.username, "co_other");
  EXPECT_EQ((*read)->icon_url, "communities/x/icon.jpg");
  // The read fills icon_url from the stored marker and leaves icon empty.
  EXPECT_EQ((*read)->icon, std::nullopt);
  // The community exists, so this is no matter of a missing row: the unknown owner makes the
  // statement itself fail, and the caller gets an error instead of a count of 0.
  auto unknown_owner = run(cm::update_community(testing::pool(), id, "x", std::nullopt, false, false,
                                                ref("co_nobody"), {}));
  ASSERT_FALSE(unknown_owner);
  EXPECT_EQ(unknown_owner.error().kind, cm::CommunityRepoError::Kind::Postgres);

  // The list is checked for its order and for one known name, not for its exact contents, so
  // communities from elsewhere in the table do not matter.
  auto all = run(cm::list_communities(testing::pool()));
  ASSERT_TRUE(all);
  std::vector<std::string> listed;
  for (const auto& c : *all) listed.push_back(c.name);
  // Strings compare by byte value here, uppercase before lowercase. A community whose name the
  // database sorts by another rule would fail this check although the query is right.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_NE(std::find(listed.begin(), listed.end(), "Co Alpha"), listed.end());

  // Pass 0 updates and pass 1 deletes, both with a freshly generated id. Touching no row is a
  // success with the count 0, so a caller has to look at the count to notice that the community
  // does not exist.
  for (auto op : {0, 1}) {
    const auto gone = Uuid7::generate();
    auto r = op == 0 ? run(cm::update_community(testing::pool(), gone, "n", std::nullopt, false, false,
                                                ref("co_owner"), {}))
                     : run(cm::delete_community(testing::pool(), gone));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
  }
  auto deleted = run(cm::delete_community(testing::pool(), alpha));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);
  // Creation gave this community a default role, so a count of 0 shows that deleting the community
  // took its role rows along.
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM community_roles WHERE community_id = " + lit(alpha)), 0);

  // An owner that names no user stores nothing, the default role included.
  auto refused = run(cm::insert_community(testing::pool(), "Co Ghost", std::nullopt, false, false,
                                          ref("co_nobody"), kHome));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, cm::CommunityRepoError::Kind::Postgres);
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM communities WHERE name = 'Co Ghost'"), 0);
}

// Beta is inserted before Alpha on purpose for the ranking check: with equal descriptions they
// tie, and only a sort by name puts Alpha first.
TEST(CommunityRepo, SearchRanksNameOverDescriptionAndIgnoresTextWithoutTerms) {
  user("se_owner");
  community("Quokka Garden", "se_owner");
  community("Beta", "se_owner", false, "all about quokka");
  community("Alpha", "se_owner", false, "all about quokka");
  const auto hidden = community("Quokka Vault", "se_owner", true);

  // The search text is trimmed and matches the start of a word, so "  quok  " finds "quokka".
  // Without a visibility argument private communities are included. The two name matches come
  // first, then the two description matches, each pair in name order.
  auto found = run(cm::search_communities(testing::pool(), "  quok  "));
  ASSERT_TRUE(found) << found.error().text();
  // This vector hides the helper function names() for the rest of the test.
  std::vector<std::string> names;
  for (const auto& c : *found) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Quokka Garden", "Quokka Vault", "Alpha", "Beta"}));

  // A caller that may see no private community does not get the vault.
  auto visible = run(cm::search_communities(testing::pool(), "quokka", cm::CommunityVisibility{}));
  ASSERT_TRUE(visible);
  // Four communities match "quokka", and the private one drops out.
  EXPECT_EQ(visible->size(), 3u);
  // Listing the id of a private community makes that one visible, while the flag stays false.
  // "vault" occurs in no other name or description of this test, hence exactly one result.
  auto granted = run(cm::search_communities(testing::pool(), "vault", cm::CommunityVisibility{false, {hidden}}));
  ASSERT_TRUE(granted);
  ASSERT_EQ(granted->size(), 1u);

  // Text that is empty, blank or only punctuation gives a success with an empty list, neither an
  // error nor every community.
  for (const char* text : {"", "   \t ", "!!! ???"}) {
    auto none = run(cm::search_communities(testing::pool(), text));
    ASSERT_TRUE(none) << text;
    EXPECT_TRUE(none->empty()) << text;
  }
}

TEST(CommunityRoleRepo, GrantsAreNormalisedAndTheDefaultRoleKeepsItsView) {
  user("ro_owner");
  const auto c = community("Roles", "ro_owner");
  const auto other = community("Roles other", "ro_owner");
  const auto cid = c.to_base62();

  // Instances are rewritten into the community before they are checked.
  CreateCommunityRoleRequest mods{"mods", std::string("moderators"),
                                  {grant(PermissionEntity::CommunityMember, "create", "elsewhere"),
                                   grant(PermissionEntity::Channel, "view", "x/" + other.to_base62()),
                                   grant(PermissionEntity::ChannelChat, "postSelf", "x/not-an-id")}};
  auto mods_id = run(cr::insert_community_role(testing::pool(), c, mods));
  ASSERT_TRUE(mods_id) << mods_id.error().text();
  // A created role must not get the nil id, because that id addresses the default role.
  EXPECT_FALSE(mods_id->is_nil());
  auto stored = run(cr::get_community_role_by_id(testing::pool(), c, *mods_id));
  ASSERT_TRUE(stored && *stored);
  // Traced for each grant: "elsewhere" becomes the community's id; in "x/" plus an id the first
  // part is replaced and the second kept; in "x/not-an-id" the second part does not parse and
  // becomes "*". The kept id is that of another community, so it only has to be well formed, not
  // name an existing channel.
  EXPECT_EQ((*stored)->permissions,
            (std::vector<Permission>{grant(PermissionEntity::CommunityMember, "create", cid),
                                     grant(PermissionEntity::Channel, "view", cid + "/" + other.to_base62()),
                                     grant(PermissionEntity::ChannelChat, "postSelf", cid + "/*")}));
  EXPECT_EQ((*stored)->description, "moderators");

  // Each case is a request with a single grant, so the refusal can be traced to that grant.
  struct Refused {
    const char* name;
    Permission permission;
  };
  // Rewriting the instance cannot rescue these two: one has an entity that community roles may not
  // hold, the other an allowed entity with an action that is not allowed.
  for (const auto& r : {Refused{"entity not for community roles", grant(PermissionEntity::ServerRole, "view", "*")},
                        Refused{"action not for community roles", grant(PermissionEntity::Community, "create", cid)}}) {
    auto refused = run(cr::insert_community_role(testing::pool(), c, CreateCommunityRoleRequest{"bad", {}, {r.permission}}));
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().kind, cr::CommunityRoleRepoError::Kind::InvalidPermissions) << r.name;
    EXPECT_EQ(refused.error().text(), "invalid community role permissions");
  }
  // The permissions are checked before anything is kept, so a refused request leaves no role
  // behind, not even one without grants.
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM community_roles WHERE name = 'bad'"), 0);

  // A taken name clashes within the community only.
  auto clash = run(cr::insert_community_role(testing::pool(), c, CreateCommunityRoleRequest{"mods", {}, {}}));
  ASSERT_FALSE(clash);
  // The error carries the PostgreSQL error in pg when there is one. It has to be tested before it
  // is dereferenced on the next line.
  ASSERT_TRUE(clash.error().pg);
  EXPECT_TRUE(cr::is_unique_violation(*clash.error().pg));
  auto elsewhere = run(cr::insert_community_role(testing::pool(), other, CreateCommunityRoleRequest{"mods", {}, {}}));
  EXPECT_TRUE(elsewhere);

  // The default role updated with nothing keeps exactly its view; with the view given, no copy is
  // added; another role keeps an empty list.
  const auto view = grant(PermissionEntity::Community, "view", cid);
  // One update of a role: the grants handed in and the exact list, order included, that a read
  // must return afterwards.
  struct Update {
    const char* name;
    // Nil selects the default role of the community.
    Uuid7 role;
    std::vector<Permission> given;
    std::vector<Permission> stored;
  };
  const auto chat = grant(PermissionEntity::ChannelChat, "postSelf", cid + "/*");
  // The missing view grant is added at the end: {chat} is stored as {chat, view}. This applies to
  // the nil role only, so the other role really ends up with no grants.
  for (const auto& u : {Update{"default, empty", Uuid7::nil(), {}, {view}},
                        Update{"default, with view", Uuid7::nil(), {chat, view}, {chat, view}},
                        Update{"default, without view", Uuid7::nil(), {chat}, {chat, view}},
                        Update{"other, empty", *mods_id, {}, {}}}) {
    // The new name is built from the role id because names are unique within a community: a fixed
    // name would make the update of the second role clash with the first.
    auto changed =
        run(cr::update_community_role(testing::pool(), c, u.role, UpdateCommunityRoleRequest{"r" + u.role.to_base62(), {}, u.given}));
    ASSERT_TRUE(changed) << u.name << ": " << changed.error().text();
    EXPECT_TRUE(*changed) << u.name;
    auto read = run(cr::get_community_role_by_id(testing::pool(), c, u.role));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->permissions, u.stored) << u.name;
  }
  // An update of a role that does not exist succeeds with false. Here the answer is a bool, not
  // the row count that a community update returns.
  auto no_role = run(cr::update_community_role(testing::pool(), c, Uuid7::generate(),
                                               UpdateCommunityRoleRequest{"none", {}, {}}));
  ASSERT_TRUE(no_role);
  EXPECT_FALSE(*no_role);
  // Updates go through the same permission check as inserts, so an existing role cannot be given a
  // grant that a new one would be refused.
  auto invalid = run(cr::update_community_role(testing::pool(), c, *mods_id,
                                               UpdateCommunityRoleRequest{"x", {}, {grant(PermissionEntity::ServerRole, "view", "*")}}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, cr::CommunityRoleRepoError::Kind::InvalidPermissions);

  // A stored value that is not a permission array fails the read as Json.
  sql("UPDATE community_roles SET permissions = '{\"entity\": 1}' WHERE community_id = " + lit(c) +
      " AND id = " + lit(*mods_id));
  // Only one role was damaged and the default role still decodes, yet the whole list fails. A
  // single unreadable row is reported, not skipped.
  auto broken = run(cr::list_community_roles(testing::pool(), c));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, cr::CommunityRoleRepoError::Kind::Json);

  // The role still holds the malformed value, so this also shows that deleting does not depend on
  // decoding the permissions. The second delete finds nothing and reports 0.
  auto deleted = run(cr::delete_community_role(testing::pool(), c, *mods_id));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);
  deleted = run(cr::delete_community_role(testing::pool(), c, *mods_id));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0u);
}

TEST(CommunityRoleRepo, AssignmentsAndTheirReplacement) {
  user("as_owner");
  user("as_member");
  user("as_outsider");
  const auto c = community("Assign", "as_owner");
  const auto other = community("Assign other", "as_owner");
  // The roles a and b belong to the community under test. The third belongs to another one and
  // serves as a role that exists but must not be assignable here.
  auto a = run(cr::insert_community_role(testing::pool(), c, CreateCommunityRoleRequest{"a-role", {}, {}}));
  auto b = run(cr::insert_community_role(testing::pool(), c, CreateCommunityRoleRequest{"b-role", {}, {}}));
  auto foreign = run(cr::insert_community_role(testing::pool(), other, CreateCommunityRoleRequest{"f-role", {}, {}}));
  ASSERT_TRUE(a && b && foreign);
  join(c, "as_member");

  // Added twice: true, then false, and one default-role row.
  auto again = run(mem::insert_community_member(testing::pool(), c, ref("as_member")));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM user_community_roles WHERE user_ref = '" + ref("as_member") +
                  "' AND community_id = " + lit(c)),
            1);

  // Gives the role names in the order of the read, without sorting, so the comparisons below also
  // pin that order. It uses EXPECT because it returns a value.
  auto assigned = [&](const std::string& who) {
    auto roles = run(cr::list_assigned_community_roles_for_user(testing::pool(), c, ref(who)));
    EXPECT_TRUE(roles) << roles.error().text();
    std::vector<std::string> out;
    for (const auto& r : *roles) out.push_back(r.name);
    return out;
  };
  EXPECT_EQ(assigned("as_member"), (std::vector<std::string>{"Default Role"}));

  // Assigning: a foreign role or an unknown user is refused; twice is fine; membership plays no part.
  using K = cr::CommunityRoleRepoError::Kind;
  // The role and the user both exist. What fails is the pairing of the role with this community,
  // and the error kind is the same as for an unknown user.
  auto foreign_assign = run(cr::assign_community_role_to_user(testing::pool(), c, *foreign, ref("as_member")));
  ASSERT_FALSE(foreign_assign);
  EXPECT_EQ(foreign_assign.error().kind, K::RoleOrUserNotFound);
  auto ghost = run(cr::assign_community_role_to_user(testing::pool(), c, *a, ref("as_ghost")));
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().kind, K::RoleOrUserNotFound);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(run(cr::assign_community_role_to_user(testing::pool(), c, *b, ref("as_member"))));
  // This user never joins. The assignment stays in place so that the refused replacement further
  // down has something it must leave untouched.
  EXPECT_TRUE(run(cr::assign_community_role_to_user(testing::pool(), c, *a, ref("as_outsider"))));
  EXPECT_EQ(assigned("as_member"), (std::vector<std::string>{"Default Role", "b-role"}));

  // Refused replacements leave the assignments as they were.
  struct Refused {
    const char* name;
    std::string user;
    std::vector<Uuid7> roles;
    K kind;
  };
  // In the first case *a alone would be valid, so a half-applied replacement would show up as
  // "a-role" in the check after the loop. A repeated id is refused and not merged. The last case
  // is where replacing differs from assigning: it requires membership.
  for (const auto& r : {Refused{"foreign role", "as_member", {*a, *foreign}, K::RoleOrUserNotFound},
                        Refused{"repeated role", "as_member", {*a, *a}, K::RoleOrUserNotFound},
                        Refused{"non-member", "as_outsider", {*a}, K::NotCommunityMember}}) {
    auto replaced = run(cr::replace_community_roles_for_user(testing::pool(), c, ref(r.user), r.roles));
    ASSERT_FALSE(replaced) << r.name;
    EXPECT_EQ(replaced.error().kind, r.kind) << r.name;
  }
  EXPECT_EQ(assigned("as_member"), (std::vector<std::string>{"Default Role", "b-role"}));
  EXPECT_EQ(assigned("as_outsider"), (std::vector<std::string>{"a-role"}));

  // The roles held afterwards come back from the transaction itself, in the order a read gives.
  const std::pair<std::vector<Uuid7>, std::vector<std::string>> replacements[] = {
      {{*a, Uuid7::nil()}, {"Default Role", "a-role"}}, {{}, {}}};
  // The first list drops b-role and names the default role last, yet it comes back first. The
  // second list is empty and clears everything: the default role gets no special treatment and
  // stays only if nil is in the list. Each result is compared with a separate read.
  for (const auto& [wanted, names] : replacements) {
    auto replaced = run(cr::replace_community_roles_for_user(testing::pool(), c, ref("as_member"), wanted));
    ASSERT_TRUE(replaced) << replaced.error().text();
    std::vector<std::string> got;
    for (const auto& role : *replaced) got.push_back(role.name);
    EXPECT_EQ(got, names);
    EXPECT_EQ(assigned("as_member"), names);
  }
  // Joining again while a member does not bring the default role back.
  ASSERT_TRUE(run(mem::insert_community_member(testing::pool(), c, ref("as_member"))));
  // Membership and roles are independent at this point: the user is still a member and holds no
  // role at all.
  EXPECT_TRUE(assigned("as_member").empty());
}

// The owner does not join at first, so ownership and role grants can be checked apart before they
// are combined at the end.
TEST(CommunityRoleRepo, EffectiveGrantsCountRolesThenOwnership) {
  user("eg_owner");
  user("eg_member");
  user("eg_nobody");
  const auto c = community("Grants", "eg_owner");
  const auto cid = c.to_base62();
  auto mod = run(cr::insert_community_role(
      testing::pool(), c,
      CreateCommunityRoleRequest{"mod", {}, {grant(PermissionEntity::ChannelChat, "deleteAny", cid + "/*")}}));
  ASSERT_TRUE(mod);
  join(c, "eg_member");
  ASSERT_TRUE(run(cr::assign_community_role_to_user(testing::pool(), c, *mod, ref("eg_member"))));
  // The expected owner grants come from the models library and are not spelled out here, so a
  // change to that list does not need a change in this test.
  const auto owner_grants = vostrel_models::auth::permission_validity::community_owner_virtual_permissions(c);

  auto owner = run(cr::list_effective_community_permissions(testing::pool(), ref("eg_owner")));
  ASSERT_TRUE(owner) << owner.error().text();
  // Equality with the bare list shows that ownership alone is enough: this user holds no role and
  // has no member row.
  EXPECT_EQ(*owner, owner_grants);
  auto nobody = run(cr::list_effective_community_permissions(testing::pool(), ref("eg_nobody")));
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
  auto member = run(cr::list_effective_community_permissions(testing::pool(), ref("eg_member")));
  ASSERT_TRUE(member);
  // The member has two grants, "view" from the default role and "deleteAny" from mod. They are
  // sorted by action before comparing, so the order in which the roles are read does not matter.
  std::vector<Permission> sorted = *member;
  std::sort(sorted.begin(), sorted.end(), [](const Permission& x, const Permission& y) { return x.action < y.action; });
  EXPECT_EQ(sorted, (std::vector<Permission>{grant(PermissionEntity::ChannelChat, "deleteAny", cid + "/*"),
                                             grant(PermissionEntity::Community, "view", cid)}));

  // Asking about no users is valid and gives an empty map.
  auto empty = run(cr::list_effective_community_permissions_for_users_in_community(testing::pool(), c, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The map is keyed by user reference, and a user without grants is left out. Code reading it has
  // to take a missing key as no grants.
  auto map = run(cr::list_effective_community_permissions_for_users_in_community(
      testing::pool(), c, {ref("eg_owner"), ref("eg_member"), ref("eg_nobody")}));
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(map->size(), 2u) << "a user without grants has no entry";
  EXPECT_EQ(map->at(UserRef{"eg_owner", kHome}), owner_grants);
  EXPECT_EQ(map->at(UserRef{"eg_member", kHome}).size(), 2u);
  // The owner's role grants come before the owner grants.
  ASSERT_TRUE(run(mem::insert_community_member(testing::pool(), c, ref("eg_owner"))));
  // Joining gave the owner the default role. Its one grant is put in front of the owner grants,
  // which makes the size the owner grants plus one.
  map = run(cr::list_effective_community_permissions_for_users_in_community(testing::pool(), c, {ref("eg_owner")}));
  ASSERT_TRUE(map);
  const auto& both = map->at(UserRef{"eg_owner", kHome});
  ASSERT_EQ(both.size(), owner_grants.size() + 1);
  EXPECT_EQ(both.front(), grant(PermissionEntity::Community, "view", cid));
}

TEST(CommunityMemberRepo, ListsAndRemoval) {
  user("mb_owner");
  user("mb_zed");
  user("mb_amy");
  // This user has an account but no profile, which separates the two listings below: three
  // accounts, but two profiles.
  user("mb_noprofile", false);
  const auto c = community("Members", "mb_owner");
  const auto empty = community("Members empty", "mb_owner");
  // They join in an order that is not alphabetical, so the sorted results below cannot come from
  // the order of insertion.
  for (const char* n : {"mb_zed", "mb_amy", "mb_noprofile"}) join(c, n);
  sql("UPDATE user_profiles SET avatar_url = 'users/mb_zed/profile/avatar.jpg' WHERE user_ref = '" + ref("mb_zed") + "'");
  // One live row expires in a minute, the other expired a minute ago. Both users have a row, so
  // the status has to come from comparing expires_on with the current time, not from the row being
  // there.
  sql(fmt::format("INSERT INTO live_users (user_ref, username, home_server, expires_on) VALUES ('{}', 'mb_amy', '{}', "
                  "now() + interval '1 minute'), ('{}', 'mb_zed', '{}', now() - interval '1 minute')",
                  ref("mb_amy"), kHome, ref("mb_zed"), kHome));

  auto accounts = run(mem::list_community_members(testing::pool(), c));
  ASSERT_TRUE(accounts) << accounts.error().text();
  std::vector<std::string> account_names;
  for (const auto& u : *accounts) account_names.push_back(u.username);
  EXPECT_EQ(account_names, (std::vector<std::string>{"mb_amy", "mb_noprofile", "mb_zed"}));
  auto profiles = run(mem::list_community_member_profiles(testing::pool(), c));
  ASSERT_TRUE(profiles) << profiles.error().text();
  // ASSERT is needed here because the next checks index into the list.
  ASSERT_EQ(names(*profiles), (std::vector<std::string>{ref("mb_amy"), ref("mb_zed")}));
  EXPECT_EQ((*profiles)[0].status, UserProfileStatus::Online);
  EXPECT_EQ((*profiles)[0].avatar_url, std::nullopt);
  EXPECT_EQ((*profiles)[1].status, UserProfileStatus::Offline) << "an expired live row is offline";
  EXPECT_EQ((*profiles)[1].avatar_url, "users/mb_zed/profile/avatar.jpg");
  // A community without members gives empty lists, not errors. value() throws if a read failed, so
  // a failure cannot pass for a size of 0.
  for (auto none : {run(mem::list_community_members(testing::pool(), empty)).value().size(),
                    run(mem::list_community_member_profiles(testing::pool(), empty)).value().size()})
    EXPECT_EQ(none, 0u);

  auto unknown = run(mem::insert_community_member(testing::pool(), Uuid7::generate(), ref("mb_amy")));
  ASSERT_FALSE(unknown);
  // The member functions report failures with the error type of the user repository. A name before
  // :: is looked up among namespaces and types only, so the helper function user() does not get in
  // the way.
  EXPECT_EQ(unknown.error().kind, user::UserRepoError::Kind::Postgres);

  // A stray assignment makes no member; removal takes it all the same.
  auto role = run(cr::insert_community_role(testing::pool(), c, CreateCommunityRoleRequest{"extra", {}, {}}));
  ASSERT_TRUE(role);
  ASSERT_TRUE(run(cr::assign_community_role_to_user(testing::pool(), c, *role, ref("mb_owner"))));
  ASSERT_TRUE(run(cr::assign_community_role_to_user(testing::pool(), c, *role, ref("mb_zed"))));
  // The owner now holds a role here but has no member row, and the member row alone decides.
  auto is_member = run(mem::is_user_community_member(testing::pool(), c, ref("mb_owner")));
  ASSERT_TRUE(is_member);
  EXPECT_FALSE(*is_member);
  // Counts role assignments directly in the table, so rows held by someone who is not a member are
  // seen too.
  const auto roles_of = [&](const std::string& who) {
    return testing::sql_count("SELECT COUNT(*) AS n FROM user_community_roles WHERE community_id = " + lit(c) +
                 " AND user_ref = '" + ref(who) + "'");
  };
  // The result counts member rows only: mb_zed has two assignments, the default role and "extra",
  // but the answer is 1. For mb_owner it is 0, and yet the role row is gone, so a count of 0 does
  // not mean that nothing was deleted.
  for (const auto& [who, rows] : {std::pair<std::string, std::uint64_t>{"mb_zed", 1}, {"mb_owner", 0}}) {
    auto removed = run(mem::delete_community_member(testing::pool(), c, ref(who)));
    ASSERT_TRUE(removed) << who;
    EXPECT_EQ(*removed, rows) << who;
    EXPECT_EQ(roles_of(who), 0) << who;
  }
  is_member = run(mem::is_user_community_member(testing::pool(), c, ref("mb_zed")));
  ASSERT_TRUE(is_member);
  EXPECT_FALSE(*is_member);
}

TEST(ChannelRepo, UpdateDeleteAndNameClashes) {
  user("chn_owner");
  const auto c = community("Channels", "chn_owner");
  const auto other = community("Channels other", "chn_owner");
  using Cap = ChannelCapabilities;
  // Video is given twice on purpose. The list must be read back exactly as it was sent, with order
  // and repeats kept.
  auto id = run(ch::insert_channel(testing::pool(), c,
                                   CreateChannelRequest{"general", std::nullopt, true, {Cap::Video, Cap::Voice, Cap::Video}}));
  ASSERT_TRUE(id) << id.error().text();
  auto read = run(ch::get_channel_by_id(testing::pool(), c, *id));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->capabilities, (std::vector<Cap>{Cap::Video, Cap::Voice, Cap::Video}));
  auto second = run(ch::insert_channel(testing::pool(), c, CreateChannelRequest{"random", std::nullopt, false, {}}));
  ASSERT_TRUE(second);
  // The name "general" is taken in the first community, but a channel name has to be unique only
  // within its own.
  EXPECT_TRUE(run(ch::insert_channel(testing::pool(), other, CreateChannelRequest{"general", std::nullopt, false, {}})));

  auto clash = run(ch::insert_channel(testing::pool(), c, CreateChannelRequest{"general", std::nullopt, false, {}}));
  ASSERT_FALSE(clash);
  ASSERT_TRUE(clash.error().pg);
  EXPECT_TRUE(is_unique_violation(*clash.error().pg));
  auto rename_clash = run(ch::update_channel(testing::pool(), c, *second, UpdateChannelRequest{"general", {}, false, {}}));
  ASSERT_FALSE(rename_clash);
  // The && keeps pg from being dereferenced when the error did not come from PostgreSQL.
  EXPECT_TRUE(rename_clash.error().pg && is_unique_violation(*rename_clash.error().pg));

  // An update replaces all the fields together: name, description, visibility and capabilities
  // each differ from what was inserted.
  auto updated = run(ch::update_channel(testing::pool(), c, *id,
                                        UpdateChannelRequest{"lobby", std::string("talk"), false, {Cap::Screenshare}}));
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 1u);
  read = run(ch::get_channel_by_id(testing::pool(), c, *id));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->name, "lobby");
  EXPECT_EQ((*read)->description, "talk");
  EXPECT_FALSE((*read)->is_public);
  EXPECT_EQ((*read)->capabilities, (std::vector<Cap>{Cap::Screenshare}));

  // Another community's id reaches nothing.
  auto wrong_read = run(ch::get_channel_by_id(testing::pool(), other, *id));
  ASSERT_TRUE(wrong_read);
  EXPECT_FALSE(*wrong_read);
  // A channel is addressed by its community id and its own id together. With the wrong community
  // the calls succeed and touch 0 rows, and the delete below, which still finds the channel,
  // confirms that it survived.
  auto wrong_update = run(ch::update_channel(testing::pool(), other, *id, UpdateChannelRequest{"x", {}, true, {}}));
  auto wrong_delete = run(ch::delete_channel(testing::pool(), other, *id));
  ASSERT_TRUE(wrong_update && wrong_delete);
  EXPECT_EQ(*wrong_update, 0u);
  EXPECT_EQ(*wrong_delete, 0u);
  auto deleted = run(ch::delete_channel(testing::pool(), c, *id));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);

  // Stored capabilities that are not an array of known names fail the reads.
  for (const char* bad : {"{\"voice\": true}", "[\"voice\", \"hologram\"]"}) {
    // fmt does not parse braces inside an argument, so the JSON object can be passed as it is.
    sql(fmt::format("UPDATE channels SET capabilities = '{}' WHERE id = {}", bad, lit(*second)));
    auto one = run(ch::get_channel_by_id(testing::pool(), c, *second));
    auto all = run(ch::list_channels(testing::pool(), c));
    ASSERT_FALSE(one) << bad;
    ASSERT_FALSE(all) << bad;
    EXPECT_EQ(one.error().kind, ch::ChannelRepoError::Kind::Json) << bad;
    EXPECT_EQ(all.error().kind, ch::ChannelRepoError::Kind::Json) << bad;
  }
}

TEST(ChannelRepo, ViewersOfAChannel) {
  // Members: vw_owner (owner, member), vw_admin (server role */*), vw_plain (no grant), vw_other
  // (a view grant on another channel), vw_viewer (a view grant on this one). Non-members:
  // vw_outadmin (server role */*). The second community's owner, vw_absent, is not a member.
  for (const char* n : {"vw_owner", "vw_admin", "vw_plain", "vw_other", "vw_viewer", "vw_outadmin", "vw_absent"})
    user(n);
  const auto c = community("Viewers", "vw_owner");
  const auto lonely = community("Viewers lonely", "vw_absent");
  for (const char* n : {"vw_owner", "vw_admin", "vw_plain", "vw_other", "vw_viewer"}) join(c, n);
  // Gives the second community one member, so its empty viewer list below is not simply due to
  // having nobody in it.
  join(lonely, "vw_plain");
  const auto role_id = Uuid7::generate();
  sql(fmt::format("INSERT INTO server_roles (id, name, date_created, permissions) VALUES ({}, 'vw all channels', "
                  "now(), '[{{\"entity\": \"channel\", \"action\": \"view\", \"instance\": \"*/*\"}}]')",
                  lit(role_id)));
  for (const char* n : {"vw_admin", "vw_outadmin"})
    sql(fmt::format("INSERT INTO user_server_roles (user_ref, role_id) VALUES ('{}', {})", ref(n), lit(role_id)));

  // Creates a channel and reads it back, because the viewer query takes a whole channel and not
  // just its id.
  auto make = [&](const Uuid7& community_id, const char* name, bool is_public) {
    auto id = run(ch::insert_channel(testing::pool(), community_id, CreateChannelRequest{name, {}, is_public, {}}));
    EXPECT_TRUE(id);
    return *run(ch::get_channel_by_id(testing::pool(), community_id, *id)).value();
  };
  const auto open = make(c, "open", true);
  const auto secret = make(c, "secret", false);
  const auto elsewhere = make(c, "elsewhere", false);
  const auto lonely_secret = make(lonely, "secret", false);
  const auto cid = c.to_base62();
  // The grant names one channel by community id and channel id, so the channels have to be created
  // before the roles that refer to them.
  auto viewer_role = run(cr::insert_community_role(
      testing::pool(), c,
      CreateCommunityRoleRequest{"secret viewer", {}, {grant(PermissionEntity::Channel, "view", cid + "/" + secret.id.to_base62())}}));
  auto other_role = run(cr::insert_community_role(
      testing::pool(), c,
      CreateCommunityRoleRequest{"elsewhere viewer", {}, {grant(PermissionEntity::Channel, "view", cid + "/" + elsewhere.id.to_base62())}}));
  ASSERT_TRUE(viewer_role && other_role);
  ASSERT_TRUE(run(cr::assign_community_role_to_user(testing::pool(), c, *viewer_role, ref("vw_viewer"))));
  ASSERT_TRUE(run(cr::assign_community_role_to_user(testing::pool(), c, *other_role, ref("vw_other"))));

  // The expected viewers are written in name order, since the result is compared as returned.
  struct Case {
    const char* name;
    Uuid7 community_id;
    vostrel_models::channels::Channel channel;
    std::vector<std::string> viewers;
  };
  for (const auto& k :
       {Case{"public: every member", c, open, {ref("vw_admin"), ref("vw_other"), ref("vw_owner"), ref("vw_plain"), ref("vw_viewer")}},
        Case{"private: owner, */* member, grant on it", c, secret, {ref("vw_admin"), ref("vw_owner"), ref("vw_viewer")}},
        Case{"private: the other channel's grant", c, elsewhere, {ref("vw_admin"), ref("vw_other"), ref("vw_owner")}},
        Case{"private: non-member owner sees nothing", lonely, lonely_secret, {}}}) {
    auto viewers = run(ch::list_channel_viewer_profiles(testing::pool(), k.community_id, k.channel));
    ASSERT_TRUE(viewers) << k.name << ": " << viewers.error().text();
    EXPECT_EQ(names(*viewers), k.viewers) << k.name;
  }
  // A broken server-role grant list is reported as the server-role step's failure.
  sql("UPDATE server_roles SET permissions = '\"all\"' WHERE id = " + lit(role_id));
  auto broken = run(ch::list_channel_viewer_profiles(testing::pool(), c, secret));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ch::ChannelRepoError::Kind::ServerRole);
  // The text names the failing step first and then the kind of the inner error.
  EXPECT_TRUE(broken.error().text().starts_with("server role: json: ")) << broken.error().text();
  // A server role belongs to no community, so a malformed list left behind could fail other reads
  // of it. An empty array decodes and grants nothing.
  sql("UPDATE server_roles SET permissions = '[]' WHERE id = " + lit(role_id));
}

}  // namespace
}  // namespace vostrel_db
