#pragma once
// Channels of a community.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "models/channel.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::channel {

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

}  // namespace vostrel_db::channel
