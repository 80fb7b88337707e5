// A community created together with its first members: all of it is stored, or nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "db/community.hpp"
#include "db/tests/pg_fixture.hpp"

namespace vostrel_db {
namespace {

using testing::lit;
using testing::run;
using testing::sql;
using testing::sql_count;

TEST(CommunityCreation, MembersJoinInTheSameTransaction) {
  for (const char* name : {"cc_caller", "cc_owner"})
    sql(fmt::format("INSERT INTO users (username, home_server, date_created) VALUES ('{}', 'cc.test', now())", name));

  // The owner is named both as owner and in the member list.
  auto created = run(community::insert_community_with_members(testing::pool(), "Together", std::nullopt, true, false,
                                                              "cc_owner@cc.test", "cc.test",
                                                              {"cc_caller@cc.test", "cc_owner@cc.test"}));
  ASSERT_TRUE(created) << created.error().text();
  // The community comes back as the transaction read it, owner joined in.
  EXPECT_EQ(created->name, "Together");
  EXPECT_TRUE(created->is_private);
  EXPECT_EQ(created->owner.to_at_string(), "cc_owner@cc.test");
  const auto id = std::optional(created->id);
  // Two people were passed, the owner among them, so 2 also shows that the owner was not joined
  // twice.
  EXPECT_EQ(sql_count("SELECT COUNT(*) AS n FROM community_members WHERE community_id = " + lit(*id)), 2);
  // Each member holds the default role, which came with the community.
  EXPECT_EQ(sql_count("SELECT COUNT(*) AS n FROM user_community_roles WHERE community_id = " + lit(*id) +
                      " AND role_id = '00000000-0000-0000-0000-000000000000'"),
            2);
  // One role row serves both members.
  EXPECT_EQ(sql_count("SELECT COUNT(*) AS n FROM community_roles WHERE community_id = " + lit(*id)), 1);

  // A member who cannot join (no such user) takes the community and its role down with it.
  auto failed = run(community::insert_community_with_members(testing::pool(), "Never", std::nullopt, false, false,
                                                             "cc_owner@cc.test", "cc.test",
                                                             {"cc_caller@cc.test", "ghost@cc.test"}));
  // The unknown user is listed after one who can join, so the failure has earlier work to undo.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, community::CommunityRepoErrorKind::Postgres);
  // The database's own error travels with the result, so the cause of the refusal is not lost.
  ASSERT_TRUE(failed.error().pg);
  // Searched by name, because a failed call returns no id.
  EXPECT_EQ(sql_count("SELECT COUNT(*) AS n FROM communities WHERE name = 'Never'"), 0);
}

TEST(CommunityCreation, AnUpdateAndTheNewOwnersMembershipCommitTogether) {
  // The users may remain from the test above, so an existing row is accepted.
  for (const char* name : {"cc_caller", "cc_owner"})
    sql(fmt::format("INSERT INTO users (username, home_server, date_created) VALUES ('{}', 'cc.test', now()) "
                    "ON CONFLICT DO NOTHING",
                    name));
  // The owner is the only member at the start, which makes the counts below 1 before the handover
  // and 2 after it.
  auto created = run(community::insert_community_with_members(testing::pool(), "Handover", std::nullopt, false, false,
                                                              "cc_owner@cc.test", "cc.test", {"cc_owner@cc.test"}));
  ASSERT_TRUE(created) << created.error().text();
  const auto members = [&] {
    return sql_count("SELECT COUNT(*) AS n FROM community_members WHERE community_id = " + lit(created->id));
  };
  // An owner who cannot join takes the update down with it: the old owner and icon stay.
  auto refused = run(community::update_community_with_owner(testing::pool(), created->id, "Handover", std::nullopt,
                                                            false, false, "ghost@cc.test", std::string("icon-url"), true));
  ASSERT_FALSE(refused);
  // A count of 1 needs the old owner and the old icon in the same row, so a partly applied update
  // would give 0.
  EXPECT_EQ(
      sql_count(
          "SELECT COUNT(*) AS n FROM communities WHERE owner_ref = 'cc_owner@cc.test' AND icon_url = '' "
          "AND id = " +
          lit(created->id)),
      1);
  // The failed join added no membership either.
  EXPECT_EQ(members(), 1);

  // The same handover runs twice. In the first pass `cc_caller` becomes owner and joins; in the
  // second that user is already a member, so only the icon changes.
  for (const bool first : {true, false}) {
    auto moved = run(community::update_community_with_owner(testing::pool(), created->id, "Handed", std::nullopt,
                                                            false, false, "cc_caller@cc.test",
                                                            std::string(first ? "one" : "two"), true));
    ASSERT_TRUE(moved && *moved) << (moved ? "no row" : moved.error().text());
    EXPECT_EQ((*moved)->owner_joined, first) << "the owner joins once";
    EXPECT_EQ((*moved)->community.owner.to_at_string(), "cc_caller@cc.test");
    EXPECT_EQ((*moved)->community.icon_url, std::optional<std::string>(first ? "one" : "two"));
    // The icon that was replaced is returned: none in the first pass, `one` in the second, when
    // `two` takes its place.
    EXPECT_EQ((*moved)->previous_icon_url, first ? std::nullopt : std::optional<std::string>("one"));
  }
  // The former owner stays a member; a handover adds the new owner and removes nobody.
  EXPECT_EQ(members(), 2);
  // The owner exists and only the community id is unknown. The call succeeds with an empty result,
  // so a caller must check both layers.
  auto missing = run(community::update_community_with_owner(testing::pool(), vostrel_models::uuid7::Uuid7::generate(),
                                                            "x", std::nullopt, false, false, "cc_owner@cc.test",
                                                            std::nullopt, false));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace vostrel_db
