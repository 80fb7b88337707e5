#pragma once
// Channels of a community.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "models/channel.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::channel {

using vostrel_models::channels::Channel;
using vostrel_models::channels::CreateChannelRequest;
using vostrel_models::uuid7::Uuid7;

enum class ChannelRepoErrorKind { Pool, Postgres, Json, User, ServerRole, CommunityRole };

struct ChannelRepoError : RepoError<ChannelRepoErrorKind> {
  using Kind = ChannelRepoErrorKind;
  using RepoError::RepoError;
  // "pool: ", "postgres: ", "json: ", "user: ", "server role: ", "community role: " and the cause.
  std::string text() const;
};

// A new channel with a fresh id; the capabilities are stored as listed. A taken name in the
// community fails with Postgres, SQLSTATE 23505; an unknown community with 23503.
boost::asio::awaitable<std::expected<Uuid7, ChannelRepoError>> insert_channel(PoolPtr pool, Uuid7 community_id,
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

}  // namespace vostrel_db::channel
