// The caller's merged grants, read from the real PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/auth_middleware.hpp"
#include "db/community.hpp"
#include "db/server_role.hpp"
#include "db/tests/pg_fixture.hpp"
#include "db/user.hpp"
#include "models/permission_validity.hpp"

using namespace vostrel_db;
using vostrel_models::auth::Permission;
using vostrel_models::auth::PermissionEntity;

namespace {

struct Grantee {
  vostrel_models::auth::User user;
  std::string community_id;
};

// A user with a server role and a community of its own.
boost::asio::awaitable<Grantee> set_up(PoolPtr pool) {
  vostrel_models::auth::UserCreateRequest request;
  request.username = "grantee";
  request.password = "correct horse battery";
  request.email = "grantee@example.test";
  auto user = co_await user::insert_user(pool, "b", request);
  EXPECT_TRUE(user.has_value());

  auto owned = co_await community::insert_community(pool, "Owned", std::nullopt, false, false, "grantee@b", "b");
  EXPECT_TRUE(owned.has_value());
  Permission shared;
  shared.entity = PermissionEntity::Community;
  shared.action = "view";
  shared.instance = owned->to_base62();
  vostrel_models::auth::CreateServerRoleRequest server_request;
  server_request.name = "grants";
  server_request.permissions.push_back(shared);
  server_request.permissions.push_back(Permission{PermissionEntity::User, "view", "*"});
  auto server_role = co_await server_role::insert_server_role(pool, server_request);
  EXPECT_TRUE(server_role.has_value());
  EXPECT_TRUE(co_await server_role::assign_server_role_to_user(pool, "grantee@b", *server_role));

  co_return Grantee{*user, owned->to_base62()};
}

TEST(AuthContextPg, MergedGrantsInOrderWithoutRepeats) {
  const Grantee setup = vostrel_db::testing::run(set_up(vostrel_db::testing::pool()));
  const std::string& cid = setup.community_id;
  // The role repository refuses role bodies the REST API would refuse; this row is written
  // directly so that it can repeat a server grant.
  vostrel_db::testing::sql(
      "INSERT INTO community_roles (community_id, id, name, description, date_created, permissions) "
      "SELECT id, gen_random_uuid(), 'chatters', NULL, now(), "
      "'[{\"entity\":\"community\",\"action\":\"view\",\"instance\":\"" + cid + "\"},"
      "{\"entity\":\"channelChat\",\"action\":\"create\",\"instance\":\"" + cid + "/*\"}]'::jsonb "
      "FROM communities WHERE name = 'Owned'");
  vostrel_db::testing::sql(
      "INSERT INTO user_community_roles (user_ref, community_id, role_id) "
      "SELECT 'grantee@b', community_id, id FROM community_roles WHERE name = 'chatters'");

  auto context = vostrel_db::testing::run(
      vostrel_api::auth_middleware::authenticated_context_for_user(vostrel_db::testing::pool(), setup.user));
  ASSERT_TRUE(context.has_value());
  const auto& grants = context->permissions;
  ASSERT_GE(grants.size(), 3u);
  // Server grants first, then community-role grants; the shared grant once, at its first place.
  EXPECT_EQ(grants[0].entity, PermissionEntity::Community);
  EXPECT_EQ(grants[0].action, "view");
  EXPECT_EQ(grants[1], (Permission{PermissionEntity::User, "view", "*"}));
  EXPECT_EQ(grants[2].entity, PermissionEntity::ChannelChat);
  EXPECT_EQ(std::count(grants.begin(), grants.end(), grants[0]), 1);
  // Then the owner grants of the owned community.
  const auto community_id = vostrel_models::uuid7::Uuid7::parse_base62(grants[2].instance.substr(0, grants[2].instance.find('/')));
  ASSERT_TRUE(community_id.has_value());
  for (const auto& owner_grant :
       vostrel_models::auth::permission_validity::community_owner_virtual_permissions(*community_id)) {
    EXPECT_EQ(std::count(grants.begin(), grants.end(), owner_grant), 1) << owner_grant.action;
  }
  EXPECT_EQ(context->user.username, "grantee");
}

}  // namespace
