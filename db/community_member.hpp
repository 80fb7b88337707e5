#pragma once
// Community membership. Failures are reported as UserRepoError (Pool, Postgres).

#include <expected>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/txn.hpp"
#include "db/user.hpp"
#include "models/identity.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::community_member {

using user::UserRepoError;
using vostrel_models::auth::User;
using vostrel_models::identity::UserProfile;
using vostrel_models::uuid7::Uuid7;

// Adds the member and its default-role assignment together; false (nothing changed) when
// the user already is a member.
boost::asio::awaitable<std::expected<bool, UserRepoError>> insert_community_member(PoolPtr pool, Uuid7 community_id,
                                                                                  std::string user_ref);

// The same inside the caller's transaction, which it neither commits nor rolls back.
boost::asio::awaitable<std::expected<bool, UserRepoError>> insert_community_member_txn(Transaction& tx,
                                                                                      Uuid7 community_id,
                                                                                      std::string user_ref);

// Whether `user_ref` (the "username@home_server" text) has a member row in the community.
boost::asio::awaitable<std::expected<bool, UserRepoError>> is_user_community_member(PoolPtr pool, Uuid7 community_id,
                                                                                   std::string user_ref);

// The members' accounts, by username ascending.
boost::asio::awaitable<std::expected<std::vector<User>, UserRepoError>> list_community_members(PoolPtr pool,
                                                                                             Uuid7 community_id);

// The members' public profiles with their online state, by username ascending, in one statement;
// a member without a profile row is left out.
boost::asio::awaitable<std::expected<std::vector<UserProfile>, UserRepoError>> list_community_member_profiles(
    PoolPtr pool, Uuid7 community_id);

// Removes the member and every role assignment of the user in the community, in one transaction
// (stray assignments of a non-member go too). The number of member rows deleted (0 or 1).
boost::asio::awaitable<std::expected<std::uint64_t, UserRepoError>> delete_community_member(PoolPtr pool,
                                                                                          Uuid7 community_id,
                                                                                          std::string user_ref);

}  // namespace vostrel_db::community_member
