// A community created together with its first members: all of it is stored, or nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "db/community.hpp"
#include "db/tests/pg_fixture.hpp"

namespace vostrel_db {
namespace {

using testing::run;
using testing::sql;

std::string lit(const vostrel_models::uuid7::Uuid7& id) {
  return "'" + vostrel_common::Uuid{id.bytes()}.to_hyphenated() + "'::uuid";
}
std::int64_t count(const std::string& statement) { return *sql(statement).row(0).integer("n"); }

TEST(CommunityCreation, MembersJoinInTheSameTransaction) {
  for (const char* name : {"cc_caller", "cc_owner"})
    sql(fmt::format("INSERT INTO users (username, home_server, date_created) VALUES ('{}', 'cc.test', now())", name));

  auto id = run(community::insert_community_with_members(testing::pool(), "Together", std::nullopt, true, false,
                                                         "cc_owner@cc.test", "cc.test",
                                                         {"cc_caller@cc.test", "cc_owner@cc.test"}));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM community_members WHERE community_id = " + lit(*id)), 2);
  // Each member holds the default role, which came with the community.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM user_community_roles WHERE community_id = " + lit(*id) +
                  " AND role_id = '00000000-0000-0000-0000-000000000000'"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM community_roles WHERE community_id = " + lit(*id)), 1);

  // A member who cannot join (no such user) takes the community and its role down with it.
  auto failed = run(community::insert_community_with_members(testing::pool(), "Never", std::nullopt, false, false,
                                                             "cc_owner@cc.test", "cc.test",
                                                             {"cc_caller@cc.test", "ghost@cc.test"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, community::CommunityRepoErrorKind::Postgres);
  ASSERT_TRUE(failed.error().pg);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM communities WHERE name = 'Never'"), 0);
}

}  // namespace
}  // namespace vostrel_db
