#pragma once
// Communities. Creating one also creates its default member role, in one transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/community_role.hpp"
#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "models/community.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::community {

using vostrel_models::uuid7::Uuid7;

enum class CommunityRepoErrorKind { Pool, Postgres, Json };

struct CommunityRepoError : RepoError<CommunityRepoErrorKind> {
  using Kind = CommunityRepoErrorKind;
  using RepoError::RepoError;
  // Pool, Postgres and Json carry over case for case; the role-specific cases, which the
  // callers here never meet, become Postgres with the role error's text.
  explicit CommunityRepoError(const community_role::CommunityRoleRepoError& e);
  // "pool: ", "postgres: " or "json: " and the cause.
  std::string text() const;
};

// The new community's id. It has no members yet.
boost::asio::awaitable<std::expected<Uuid7, CommunityRepoError>> insert_community(
    PoolPtr pool, std::string name, std::optional<std::string> description, bool is_private,
    bool allows_join_requests, std::string owner_ref, std::string home_server);

// The community, its default member role and the memberships (with the default role) of the
// listed users, in one transaction: on any failure nothing stays. The new community as the
// transaction read it back before its commit.
boost::asio::awaitable<std::expected<vostrel_models::community::Community, CommunityRepoError>>
insert_community_with_members(
    PoolPtr pool, std::string name, std::optional<std::string> description, bool is_private,
    bool allows_join_requests, std::string owner_ref, std::string home_server, std::vector<std::string> member_refs);

// The fixed column list and owner join every community read starts with (ends with a blank).
inline constexpr std::string_view kCommunitySelect =
    "SELECT c.id, c.name, c.description, c.is_private, c.allows_join_requests, c.home_server, c.icon_url, "
    "o.username AS owner_username, o.home_server AS owner_home_server "
    "FROM communities c INNER JOIN users o ON o.user_ref = c.owner_ref ";

// A row of kCommunitySelect; an empty `icon_url` reads as no icon marker, and `icon` stays absent.
std::expected<vostrel_models::community::Community, PgError> row_to_community(const Row& row);

// The community, or none when no row matches.
boost::asio::awaitable<std::expected<std::optional<vostrel_models::community::Community>, CommunityRepoError>>
get_community_by_id(PoolPtr pool, Uuid7 community_id);

// Every community, by name ascending.
boost::asio::awaitable<std::expected<std::vector<vostrel_models::community::Community>, CommunityRepoError>>
list_communities(PoolPtr pool);

// The communities the user is a member of, by name ascending.
boost::asio::awaitable<std::expected<std::vector<vostrel_models::community::Community>, CommunityRepoError>>
list_communities_for_user(PoolPtr pool, std::string user_ref);

// The ids of the communities whose owner is the user, in the order the database returns them.
boost::asio::awaitable<std::expected<std::vector<Uuid7>, CommunityRepoError>> list_community_ids_owned_by_user(
    PoolPtr pool, std::string user_ref);

// The community's owner_ref text, or none when the community does not exist.
boost::asio::awaitable<std::expected<std::optional<std::string>, CommunityRepoError>> get_community_owner_ref(
    PoolPtr pool, Uuid7 community_id);

// The two ownership lookups on a connection the caller already holds (the grant computations
// run them on theirs, saving a second checkout on every request).
boost::asio::awaitable<std::expected<std::vector<Uuid7>, CommunityRepoError>> list_community_ids_owned_by_user(
    PooledConnection& conn, std::string user_ref);
boost::asio::awaitable<std::expected<std::optional<std::string>, CommunityRepoError>> get_community_owner_ref(
    PooledConnection& conn, Uuid7 community_id);

// Replaces name, description, flags and owner; `icon_url`, when given, replaces the icon marker
// too, else it stays. The number of rows changed (0: no such community).
boost::asio::awaitable<std::expected<std::uint64_t, CommunityRepoError>> update_community(
    PoolPtr pool, Uuid7 community_id, std::string name, std::optional<std::string> description, bool is_private,
    bool allows_join_requests, std::string owner_ref, std::optional<std::string> icon_url);

// What update_community_with_owner wrote: the community as read back inside its transaction,
// whether the owner joined as a member there, and the icon marker the row held before.
struct CommunityUpdate {
  vostrel_models::community::Community community;
  bool owner_joined = false;
  std::optional<std::string> previous_icon_url;
};

// update_community and, with `add_owner_member`, the owner's membership (with the default role;
// nothing when already a member), in one transaction: either both stay or neither. None when no
// such community.
boost::asio::awaitable<std::expected<std::optional<CommunityUpdate>, CommunityRepoError>> update_community_with_owner(
    PoolPtr pool, Uuid7 community_id, std::string name, std::optional<std::string> description, bool is_private,
    bool allows_join_requests, std::string owner_ref, std::optional<std::string> icon_url, bool add_owner_member);

// The number of rows deleted (0: no such community); everything that hangs on it goes with it.
boost::asio::awaitable<std::expected<std::uint64_t, CommunityRepoError>> delete_community(PoolPtr pool,
                                                                                          Uuid7 community_id);

// Which private communities a caller may see; public ones are always visible.
struct CommunityVisibility {
  bool all_private = false;
  std::vector<Uuid7> private_ids;
};

inline constexpr std::int64_t kCommunitySearchLimit = 100;

// Communities matching the search text, best ranked first (name over description), ties by
// name; at most `limit`. The trimmed text becomes a prefix query (user::user_search_tsquery);
// when no term is left the result is empty and no connection is taken. Matches `visibility`
// hides are left out before the limit, so they cannot crowd out visible ones.
boost::asio::awaitable<std::expected<std::vector<vostrel_models::community::Community>, CommunityRepoError>>
search_communities(PoolPtr pool, std::string text, CommunityVisibility visibility = CommunityVisibility{true, {}},
                   std::int64_t limit = kCommunitySearchLimit);

}  // namespace vostrel_db::community
