#pragma once
// Public user profiles with the user's online state (a live_users row that has not expired
// by the database's clock).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/user.hpp"
#include "models/identity.hpp"

namespace vostrel_db::user_profile {

using user::UserRepoError;
using vostrel_models::identity::UserProfile;

// The two fixed fragments that statements listing profiles with their status share.
inline constexpr std::string_view kOnlineColumn =
    "(lu.expires_on IS NOT NULL AND lu.expires_on > NOW()) AS is_online";
inline constexpr std::string_view kLiveUsersJoin = "LEFT JOIN live_users lu ON lu.user_ref = u.user_ref";

// None for an unknown reference or a user without a profile row.
boost::asio::awaitable<std::expected<std::optional<UserProfile>, UserRepoError>> get_user_profile(
    PoolPtr pool, std::string user_ref);

// Stores the description, and the avatar URL when `set_avatar` (the empty text clears it).
// Gives the number of rows changed: 0 for an unknown reference or a user without a profile row.
boost::asio::awaitable<std::expected<std::uint64_t, UserRepoError>> update_public_user_profile(
    PoolPtr pool, std::string user_ref, std::string description, std::string avatar_url, bool set_avatar);

// What replace_public_user_profile wrote: the profile as the statement left it, and the avatar
// marker the row held before.
struct ProfileUpdate {
  UserProfile profile;
  std::optional<std::string> previous_avatar_url;
};

// Stores the description, and `avatar_url` when given, in one statement that also gives the
// updated profile back; none for an unknown reference or a user without a profile row.
boost::asio::awaitable<std::expected<std::optional<ProfileUpdate>, UserRepoError>> replace_public_user_profile(
    PoolPtr pool, std::string user_ref, std::string description, std::optional<std::string> avatar_url);

// Every profile, local and federated, by username ascending; no paging.
boost::asio::awaitable<std::expected<std::vector<UserProfile>, UserRepoError>> list_user_profiles(PoolPtr pool);

// The profiles of the listed users ("username@home_server" texts) that have a profile row, by
// username ascending, in one statement.
boost::asio::awaitable<std::expected<std::vector<UserProfile>, UserRepoError>> list_user_profiles_for_refs(
    PoolPtr pool, std::vector<std::string> user_refs);

// Profiles whose user matches the prefix query, best ranked first (username over home server),
// ties by username; at most `limit`.
boost::asio::awaitable<std::expected<std::vector<UserProfile>, UserRepoError>> search_user_profiles(
    PoolPtr pool, std::string prefix_query, std::int64_t limit);

// Columns username, home_server, description, avatar_url, is_online. An empty avatar_url
// gives none; `avatar` is always none here.
std::expected<UserProfile, PgError> row_to_user_profile(const Row& row);

}  // namespace vostrel_db::user_profile
