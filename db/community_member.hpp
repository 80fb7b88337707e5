#pragma once
// Community membership. Failures are reported as UserRepoError (Pool, Postgres).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/user.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::community_member {

using user::UserRepoError;
using vostrel_models::uuid7::Uuid7;

// Adds the member and its default-role assignment together; false (nothing changed) when
// the user already is a member.
boost::asio::awaitable<std::expected<bool, UserRepoError>> insert_community_member(PoolPtr pool, Uuid7 community_id,
                                                                                  std::string user_ref);

// Whether `user_ref` (the "username@home_server" text) has a member row in the community.
boost::asio::awaitable<std::expected<bool, UserRepoError>> is_user_community_member(PoolPtr pool, Uuid7 community_id,
                                                                                   std::string user_ref);

}  // namespace vostrel_db::community_member
