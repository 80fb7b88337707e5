#pragma once
// Channels of a community.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/community_role.hpp"
#include "db/pool.hpp"
#include "db/server_role.hpp"
#include "db/user.hpp"
#include "db/repo_error.hpp"
#include "models/channel.hpp"
#include "models/identity.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::channel {

using vostrel_models::channels::Channel;
using vostrel_models::channels::CreateChannelRequest;
using vostrel_models::channels::UpdateChannelRequest;
using vostrel_models::identity::UserProfile;
using vostrel_models::uuid7::Uuid7;

enum class ChannelRepoErrorKind { Pool, Postgres, Json, User, ServerRole, CommunityRole };

struct ChannelRepoError : RepoError<ChannelRepoErrorKind> {
  using Kind = ChannelRepoErrorKind;
  using RepoError::RepoError;
  // The three repositories the viewer computation calls, wrapped with their text.
  // The database's being unavailable carries over, so the caller answers as it would for its own.
  ChannelRepoError(const user::UserRepoError& e) : RepoError(Kind::User, e.text()) { unavailable = e.unavailable; }
  ChannelRepoError(const server_role::ServerRoleRepoError& e) : RepoError(Kind::ServerRole, e.text()) {
    unavailable = e.unavailable;
  }
  ChannelRepoError(const community_role::CommunityRoleRepoError& e) : RepoError(Kind::CommunityRole, e.text()) {
    unavailable = e.unavailable;
  }
  // "pool: ", "postgres: ", "json: ", "user: ", "server role: ", "community role: " and the cause.
  std::string text() const;
};

// A new channel with a fresh id; the capabilities are stored as listed. A taken name in the
// community fails with Postgres, SQLSTATE 23505; an unknown community with 23503.
boost::asio::awaitable<std::expected<Uuid7, ChannelRepoError>> insert_channel(PoolPtr pool, Uuid7 community_id,
                                                                             CreateChannelRequest request);
// The same with the id the caller chose.
boost::asio::awaitable<std::expected<Uuid7, ChannelRepoError>> insert_channel_with_id(PoolPtr pool, Uuid7 community_id,
                                                                                     Uuid7 channel_id,
                                                                                     CreateChannelRequest request);

// A row of the channel selects (id, name, description, is_public, capabilities) as a Channel of
// `community_id`; Json when the stored capabilities are not an array of known names.
std::expected<Channel, ChannelRepoError> row_to_channel(const Row& row, Uuid7 community_id);
// The channel, or none when the community has no channel with that id.
boost::asio::awaitable<std::expected<std::optional<Channel>, ChannelRepoError>> get_channel_by_id(PoolPtr pool,
                                                                                                Uuid7 community_id,
                                                                                                Uuid7 channel_id);
// Every channel of the community, by name ascending.
boost::asio::awaitable<std::expected<std::vector<Channel>, ChannelRepoError>> list_channels(PoolPtr pool,
                                                                                          Uuid7 community_id);

// Replaces name, description, public flag and capabilities; the number of rows changed (0: the
// community has no such channel). A taken name fails with Postgres, SQLSTATE 23505.
boost::asio::awaitable<std::expected<std::uint64_t, ChannelRepoError>> update_channel(PoolPtr pool,
                                                                                     Uuid7 community_id,
                                                                                     Uuid7 channel_id,
                                                                                     UpdateChannelRequest request);

// The number of rows deleted (0: the community has no such channel); its messages and read
// cursors go with it.
boost::asio::awaitable<std::expected<std::uint64_t, ChannelRepoError>> delete_channel(PoolPtr pool,
                                                                                     Uuid7 community_id,
                                                                                     Uuid7 channel_id);

// The profiles of the community members who may view the channel, by username: every member for
// a public channel; otherwise the members whose server-role grants, community-role grants or
// owner grants cover (channel, "view", "<community>/<channel>"). A fixed number of statements
// whatever the number of members. User, ServerRole or CommunityRole wrap the failing step.
boost::asio::awaitable<std::expected<std::vector<UserProfile>, ChannelRepoError>> list_channel_viewer_profiles(
    PoolPtr pool, Uuid7 community_id, Channel channel);

}  // namespace vostrel_db::channel
