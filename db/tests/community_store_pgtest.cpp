// Community reads of a user against PostgreSQL: the caller's communities and the ids of the
// communities a user owns.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/community.hpp"
#include "db/tests/pg_fixture.hpp"

namespace vostrel_db {
namespace {

using boost::asio::awaitable;
using testing::run;
using vostrel_models::community::Community;
using vostrel_models::uuid7::Uuid7;
using CE = community::CommunityRepoError;

// Only the users row is written, without a profile, and the queries tested here return their
// results without one.
void add_user(const std::string& name) {
  testing::sql("INSERT INTO users (username, home_server, date_created) VALUES ('" + name +
               "', 'cs.test', NOW())");
}

// Writes the row directly, without the repository's insert. The two extra strings are pasted
// behind fixed lists, so each must start with a comma and both must name the same number of
// columns. The id is returned without dashes, as 32 hex digits, to match hex().
std::string add_community(const std::string& name, const std::string& owner,
                          const std::string& extra_columns = "", const std::string& extra_values = "") {
  auto r =
      testing::sql("INSERT INTO communities (id, name, is_private, owner_ref, home_server" + extra_columns +
                   ") VALUES (gen_random_uuid(), '" + name + "', false, '" + owner + "@cs.test', 'cs.test'" +
                   extra_values + ") RETURNING replace(id::text, '-', '') AS id");
  return *r.row(0).text("id");
}

// Writes the high half of each byte first, in lowercase, as PostgreSQL prints a uuid: the byte
// 0xA7 becomes "a7".
std::string hex(const Uuid7& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : id.bytes()) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The id may be passed without dashes, since PostgreSQL accepts that form of a uuid. No role is
// assigned here, so the listing below rests on the member row alone.
void add_member(const std::string& community_id, const std::string& user) {
  testing::sql("INSERT INTO community_members (community_id, user_ref, date_joined) VALUES ('" +
               community_id + "', '" + user + "@cs.test', NOW())");
}

// The parameters are taken by value so that the coroutine frame owns them for as long as it is
// suspended.
awaitable<std::expected<std::vector<Community>, CE>> communities_of(PoolPtr pool, std::string user_ref) {
  co_return co_await community::list_communities_for_user(std::move(pool), std::move(user_ref));
}
awaitable<std::expected<std::vector<Uuid7>, CE>> owned_by(PoolPtr pool, std::string user_ref) {
  co_return co_await community::list_community_ids_owned_by_user(std::move(pool), std::move(user_ref));
}

TEST(CommunityStore, CommunitiesOfAUserAreItsMembershipsByName) {
  add_user("cs_owner");
  add_user("cs_member");
  add_user("cs_none");
  // Zeta is created before Alpha and has the optional columns filled, while Alpha leaves them to
  // their defaults. This tests the sorting by name and both forms of each field.
  const auto zeta = add_community("Zeta", "cs_owner", ", description, allows_join_requests, icon_url",
                                  ", 'z', true, 'https://store/icon.jpg'");
  const auto alpha = add_community("Alpha", "cs_owner");
  add_community("Beta", "cs_member");  // owned, not joined
  add_member(zeta, "cs_member");
  add_member(alpha, "cs_member");
  add_member(alpha, "cs_owner");

  auto listed = run(communities_of(testing::pool(), "cs_member@cs.test"));
  ASSERT_TRUE(listed) << listed.error().text();
  // Two and not three: Beta belongs to this user, but owning a community does not count as being
  // in it.
  ASSERT_EQ(listed->size(), 2u);
  const Community& a = (*listed)[0];
  const Community& z = (*listed)[1];
  EXPECT_EQ(a.name, "Alpha");
  EXPECT_EQ(hex(a.id), alpha);
  EXPECT_EQ(a.description, std::nullopt);
  EXPECT_FALSE(a.allows_join_requests);
  EXPECT_EQ(a.icon_url, std::nullopt);  // the empty marker reads as none
  EXPECT_EQ(a.owner.username, "cs_owner");
  EXPECT_EQ(a.owner.home_server, "cs.test");
  EXPECT_EQ(a.home_server, "cs.test");
  EXPECT_EQ(z.name, "Zeta");
  EXPECT_EQ(z.description, "z");
  EXPECT_TRUE(z.allows_join_requests);
  EXPECT_EQ(z.icon_url, "https://store/icon.jpg");
  EXPECT_EQ(z.icon, std::nullopt);  // only hydration fills it

  auto none = run(communities_of(testing::pool(), "cs_none@cs.test"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The reverse case: cs_owner joined only Alpha, yet both owned ids are returned.
  auto owned = run(owned_by(testing::pool(), "cs_owner@cs.test"));
  ASSERT_TRUE(owned) << owned.error().text();
  std::vector<std::string> ids;
  for (const auto& id : *owned) ids.push_back(hex(id));
  // Both sides are sorted because the order of the ids is not part of this check.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {zeta, alpha};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  auto owns_nothing = run(owned_by(testing::pool(), "cs_none@cs.test"));
  ASSERT_TRUE(owns_nothing);
  EXPECT_TRUE(owns_nothing->empty());
}

}  // namespace
}  // namespace vostrel_db
