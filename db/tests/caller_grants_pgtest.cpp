// The caller and its grants in one statement, and the decoded role lists kept between calls by the
// digests of the stored ones.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/caller_grants.hpp"
#include "db/community.hpp"
#include "db/community_role.hpp"
#include "db/server_role.hpp"
#include "db/tests/pg_fixture.hpp"
#include "db/user.hpp"

namespace vostrel_db {
namespace {

using testing::run;
using vostrel_models::auth::Permission;
using vostrel_models::auth::PermissionEntity;

// Creates users and roles through the repositories, changes the stored roles with plain SQL, and
// checks that the next read of the caller's grants follows the change. Since the SQL goes around
// the code that keeps decoded lists, a read that trusted its memory alone would return old grants.
// `load_caller` gives the user with the merged list, `load_grants` the list alone by user
// reference. The last test looks at the query plan instead of the results.
TEST(CallerGrants, UserAndGrantsTogetherAndRoleChangesSeen) {
  auto pool = testing::pool();
  vostrel_models::auth::UserCreateRequest account;
  account.username = "caller";
  account.password = "a long password";
  account.email = "caller@example.test";
  ASSERT_TRUE(run(user::insert_user(pool, "grants.test", account)));
  vostrel_models::auth::CreateServerRoleRequest role;
  role.name = "caller-role";
  role.permissions.push_back(Permission{PermissionEntity::User, "view", "*"});
  auto role_id = run(server_role::insert_server_role(pool, role));
  ASSERT_TRUE(role_id);
  ASSERT_TRUE(run(server_role::assign_server_role_to_user(pool, "caller@grants.test", *role_id)));

  // The name exists, but under another home server. That is a successful read without a caller,
  // not an error.
  auto unknown = run(caller_grants::load_caller(pool, "caller", "elsewhere.test"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  auto caller = run(caller_grants::load_caller(pool, "caller", "grants.test"));
  ASSERT_TRUE(caller && *caller) << (caller ? "" : caller.error().text());
  EXPECT_EQ((*caller)->user.username, "caller");
  EXPECT_EQ((*caller)->user.email, "caller@example.test");
  ASSERT_TRUE((*caller)->permissions);
  EXPECT_EQ(*(*caller)->permissions, (std::vector<Permission>{{PermissionEntity::User, "view", "*"}}));
  // At least one and not exactly one, since roles decoded by other tests in the same process may
  // be counted too.
  EXPECT_GE(caller_grants::cached_role_count(), 1u);

  // The stored list changes: the next read decodes it again.
  testing::sql("UPDATE server_roles SET permissions = '[{\"entity\":\"user\",\"action\":\"edit\",\"instance\":\"*\"}]' "
               "WHERE name = 'caller-role'");
  // Nothing told the reader about the UPDATE; it has to notice from the stored list that its
  // decoded copy is out of date.
  auto grants = run(caller_grants::load_grants(pool, "caller@grants.test"));
  ASSERT_TRUE(grants) << grants.error().text();
  EXPECT_EQ(*grants, (std::vector<Permission>{{PermissionEntity::User, "edit", "*"}}));
  // The caller's merged list follows too, and a grant held twice is listed once.
  vostrel_models::auth::CreateServerRoleRequest twin;
  twin.name = "caller-twin";
  twin.permissions.push_back(Permission{PermissionEntity::User, "edit", "*"});
  // The first role now grants only edit, so edit is held twice and view once: three entries merge
  // into two.
  twin.permissions.push_back(Permission{PermissionEntity::User, "view", "*"});
  auto twin_id = run(server_role::insert_server_role(pool, twin));
  ASSERT_TRUE(twin_id);
  ASSERT_TRUE(run(server_role::assign_server_role_to_user(pool, "caller@grants.test", *twin_id)));
  // The second round repeats the read with the roles already decoded, and must give the same list
  // as the first.
  for (int round = 0; round < 2; ++round) {
    auto again = run(caller_grants::load_caller(pool, "caller", "grants.test"));
    ASSERT_TRUE(again && *again && (*again)->permissions);
    // Comparing vectors also fixes the order, edit before view.
    EXPECT_EQ(*(*again)->permissions, (std::vector<Permission>{{PermissionEntity::User, "edit", "*"},
                                                             {PermissionEntity::User, "view", "*"}}))
        << round;
  }
}

// Community roles are read back by community and id together: two communities' roles, then one
// changed, one renamed and one deleted behind the workers' backs.
TEST(CallerGrants, CommunityRolesFollowTheirStoredLists) {
  auto pool = testing::pool();
  // `member` receives the roles under test; `founder` owns both communities, so ownership adds
  // nothing to what `member` holds.
  for (const char* name : {"member", "founder"}) {
    vostrel_models::auth::UserCreateRequest account;
    account.username = name;
    account.password = "a long password";
    account.email = std::string(name) + "@example.test";
    ASSERT_TRUE(run(user::insert_user(pool, "roles.test", account)));
  }
  // Creates a community with one role named `<community>-role` and gives it to `member`. Both ids
  // are returned because deleting a role needs the pair.
  const auto role_in = [&](const char* community_name, PermissionEntity entity, const char* action) {
    auto community = run(community::insert_community(pool, community_name, std::nullopt, false, false,
                                                     "founder@roles.test", "roles.test"));
    EXPECT_TRUE(community);
    vostrel_models::auth::CreateCommunityRoleRequest role;
    role.name = std::string(community_name) + "-role";
    role.permissions.push_back(Permission{entity, action, "*"});
    auto id = run(community_role::insert_community_role(pool, *community, role));
    EXPECT_TRUE(id) << id.error().text();
    EXPECT_TRUE(
        run(community_role::assign_community_role_to_user(pool, *community, *id, "member@roles.test")));
    return std::pair(*community, *id);
  };
  // The ids are dropped here: this role is later addressed by its name in SQL, while the second is
  // deleted by its ids.
  role_in("first", PermissionEntity::Channel, "view");
  const auto [second_community, second_role] = role_in("second", PermissionEntity::ChannelChat, "postSelf");
  // Loads the grants anew at each call, so it can be asked before and after a change. Comparing
  // the action alone is enough because the roles use different ones.
  const auto holds = [&](const char* action) {
    auto grants = run(caller_grants::load_grants(pool, "member@roles.test"));
    EXPECT_TRUE(grants) << grants.error().text();
    return grants && std::any_of(grants->begin(), grants->end(),
                                 [&](const Permission& p) { return p.action == action; });
  };
  EXPECT_TRUE(holds("view"));
  EXPECT_TRUE(holds("postSelf"));

  // Taken before the rename, as the list to compare with.
  auto caller = run(caller_grants::load_caller(pool, "member", "roles.test"));
  ASSERT_TRUE(caller && *caller && (*caller)->permissions);
  testing::sql("UPDATE community_roles SET name = 'first-renamed' WHERE name = 'first-role'");
  auto renamed = run(caller_grants::load_caller(pool, "member", "roles.test"));
  ASSERT_TRUE(renamed && *renamed);
  // The two `permissions` are compared without dereferencing them, unlike the checks of contents
  // above: the list already decoded should be handed out again, since a rename leaves the stored
  // list as it was.
  EXPECT_EQ((*renamed)->permissions, (*caller)->permissions)
      << "a role whose list did not change is decoded again";

  // Finds the role by its new name, so it depends on the rename above.
  testing::sql(
      "UPDATE community_roles SET permissions = "
      "'[{\"entity\":\"channel\",\"action\":\"update\",\"instance\":\"*\"}]' "
      "WHERE name = 'first-renamed'");
  EXPECT_TRUE(holds("update"));
  EXPECT_FALSE(holds("view"));
  ASSERT_TRUE(run(community_role::delete_community_role(pool, second_community, second_role)));
  // A decoded list may still be in memory, but it must not grant anything once its role is gone.
  // The other community's role is unaffected.
  EXPECT_FALSE(holds("postSelf"));
  EXPECT_TRUE(holds("update"));
}

// Every authenticated request runs it: its cost must not grow with the server's communities.
TEST(CallerGrants, TheCallersLookupReadsNoWholeTable) {
  std::string statement(caller_grants::caller_statement());
  // The plan is requested without parameters, so literals take the places of the placeholders.
  // Only the first occurrence is replaced, so each placeholder may appear just once; if one is
  // absent, `replace` throws. `owner7` is among the 3000 users inserted below.
  statement.replace(statement.find("$1"), 2, "'owner7'");
  statement.replace(statement.find("$2"), 2, "'plan.test'");
  // In a transaction rolled back: the other tests keep their rows and statistics.
  const std::vector<std::string> steps = {
      "BEGIN",
      "INSERT INTO users (username, home_server, date_created) "
      "SELECT 'owner' || g, 'plan.test', now() FROM generate_series(1, 3000) g",
      "INSERT INTO communities (id, name, is_private, owner_ref, home_server) "
      "SELECT gen_random_uuid(), 'c' || g, false, 'owner' || g || '@plan.test', 'plan.test' "
      "FROM generate_series(1, 3000) g",
      "ANALYZE users, communities",
      "EXPLAIN " + statement,
      "ROLLBACK"};
  // Uses a connection of its own, so that the steps from BEGIN to ROLLBACK share one session and
  // the plan sees the uncommitted rows. If a step fails, its error is returned in place of the
  // plan, and closing the connection ends the open transaction.
  auto plan = run([](std::string url, std::vector<std::string> steps) -> boost::asio::awaitable<std::string> {
    auto conn = co_await PgConnection::connect(url, std::chrono::seconds(10));
    if (!conn) co_return "connect: " + conn.error().text();
    std::string out;
    for (const auto& step : steps) {
      auto r = co_await (*conn)->query(step, {}, std::chrono::seconds(60));
      if (!r) co_return step + ": " + r.error().text();
      if (step.starts_with("EXPLAIN"))
        for (int i = 0; i < r->size(); ++i) out += r->row(i).text("QUERY PLAN").value_or("?") + "\n";
    }
    co_return out;
  }(testing::migrated_database_url(), steps));
  // Comes first because an empty plan or an error text would pass the check below, which only
  // looks for something absent.
  ASSERT_NE(plan.find("Scan"), std::string::npos) << plan;
  // On a table of a few rows the planner prefers a sequential scan even when an index fits. Only
  // with the 3000 rows and fresh statistics does its absence mean something.
  for (const char* table : {"users", "communities"})
    EXPECT_EQ(plan.find(std::string("Seq Scan on ") + table), std::string::npos) << plan;
}

}  // namespace
}  // namespace vostrel_db
