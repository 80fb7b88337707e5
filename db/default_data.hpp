#pragma once
// The default data seeded into every database at each API start: three local accounts, the
// "Server Admin" and "Member" server roles, the public "Main" community with channels of
// every capability mix, the private "Staff Lounge", and the community roles that open the
// private channels to the moderator. Each step looks for what it would create first, so a
// second start changes nothing (except re-adding missing admin grants and resetting the
// bootstrap users' server roles).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/channel.hpp"
#include "db/community.hpp"
#include "db/community_role.hpp"
#include "db/pool.hpp"
#include "db/server_role.hpp"
#include "db/user.hpp"
#include "models/auth.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::default_data {

using channel::ChannelRepoError;
using community::CommunityRepoError;
using community_role::CommunityRoleRepoError;
using server_role::ServerRoleRepoError;
using user::UserRepoError;
using vostrel_models::auth::Permission;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::uuid7::Uuid7;

std::string bootstrap_email(std::string_view username, std::string_view server_domain);
Permission perm(PermissionEntity entity, std::string_view action, std::string_view instance);
std::vector<Permission> default_server_user_permissions();
std::vector<Permission> default_server_admin_permissions();
std::vector<Permission> leadership_channel_access_permissions(const Uuid7& community_id, const Uuid7& channel_id);
std::vector<Permission> private_channel_moderator_permissions(const Uuid7& community_id, const Uuid7& channel_id);

// By-name lookups; none when no row matches. More than one row is a Postgres failure.
boost::asio::awaitable<std::expected<std::optional<Uuid7>, CommunityRepoError>> channel_id_by_name(
    PoolPtr pool, Uuid7 community_id, std::string name);
boost::asio::awaitable<std::expected<std::optional<Uuid7>, CommunityRepoError>> community_id_by_name(
    PoolPtr pool, std::string name);
boost::asio::awaitable<std::expected<std::optional<Uuid7>, CommunityRepoError>> server_role_id_by_name(
    PoolPtr pool, std::string name);
boost::asio::awaitable<std::expected<std::optional<Uuid7>, CommunityRepoError>> community_role_id_by_name(
    PoolPtr pool, Uuid7 community_id, std::string name);

CommunityRepoError map_channel_insert_err(const ChannelRepoError& error);

// The steps; a true result means the step created something.
boost::asio::awaitable<std::expected<bool, UserRepoError>> ensure_default_users(PoolPtr pool, std::string server_domain,
                                                                               std::string password);
boost::asio::awaitable<std::expected<bool, ServerRoleRepoError>> ensure_default_server_admin_role(PoolPtr pool);
boost::asio::awaitable<std::expected<void, ServerRoleRepoError>> sync_server_admin_role_permissions_with_defaults(
    PoolPtr pool);
boost::asio::awaitable<std::expected<bool, ServerRoleRepoError>> ensure_default_member_server_role(PoolPtr pool);
boost::asio::awaitable<std::expected<void, ServerRoleRepoError>> sync_bootstrap_user_server_roles(
    PoolPtr pool, std::string server_domain);
boost::asio::awaitable<std::expected<bool, CommunityRepoError>> ensure_default_community(PoolPtr pool,
                                                                                        std::string server_domain);
boost::asio::awaitable<std::expected<bool, CommunityRepoError>> ensure_staff_lounge_community(
    PoolPtr pool, std::string server_domain);
boost::asio::awaitable<std::expected<bool, CommunityRepoError>> insert_main_private_channel_if_missing(
    PoolPtr pool, Uuid7 community_id);
boost::asio::awaitable<std::expected<bool, CommunityRepoError>> ensure_main_private_channel(PoolPtr pool);
boost::asio::awaitable<std::expected<void, CommunityRoleRepoError>> ensure_main_moderator_community_role(
    PoolPtr pool, std::string server_domain);

// Key of the session-level advisory lock that keeps two starting servers from seeding at once.
inline constexpr std::int64_t kBootstrapLockKey = 0x766f737472656c02;

// Runs the nine steps in order under a database-wide advisory lock (so servers starting
// together seed once), logging "created ..." lines and one warning per failed step under
// the target vostrel_api::server. Never fails; the password is never logged.
boost::asio::awaitable<void> bootstrap_default_data(PoolPtr pool, std::string server_domain,
                                                    std::string bootstrap_password);

}  // namespace vostrel_db::default_data
