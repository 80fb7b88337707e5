/*
 * Answers three read-only searches over users, communities and profiles. Each handler
 * authenticates the caller, reads the query text, runs one ranked database search with the shared
 * limit and wraps the rows in a JSON list. Access control differs: users need a wildcard view
 * permission, communities are narrowed by the caller's grants both in the statement and again on
 * the rows, and profiles need only a signed-in caller. Communities and profiles then pass through
 * object storage to have their images filled in.
 */
#include "api/search.hpp"

#include <optional>
#include <string>

#include "api/auth_middleware.hpp"
#include "api/community_icon.hpp"
#include "api/profile_avatar.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "auth/rbac.hpp"
#include "db/user.hpp"
#include "db/user_profile.hpp"
#include "models/account.hpp"
#include "models/community.hpp"

namespace vostrel_api::search {

namespace m = vostrel_models;
using m::auth::PermissionEntity;

// The table is built on the first call, and the returned reference stays valid until the process
// exits. Each entry pairs an operation's description with the member function that handles it, so
// a new operation needs both in the same entry.
const std::vector<group::Route<SearchApi>>& SearchApi::routes() {
  static const std::vector<group::Route<SearchApi>> table = {
      {{"search_users",
        "get",
        "/api/v1/search/users",
        std::nullopt,
        group::body<m::auth::UserListResponse>(),
        "Search users by username, email, and home server.",
        "Requires `user:view:*`. Uses Postgres full-text search with prefix matching; username matches\n"
        "rank highest, then email, then home server. Returns at most 25 `User` records.",
        true,
        {"query"}},
       &SearchApi::search_users},
      {{"search_communities",
        "get",
        "/api/v1/search/communities",
        std::nullopt,
        group::body<m::community::CommunityListResponse>(),
        "Search communities by name and description.",
        "Bearer token only. Uses Postgres full-text search with prefix matching; name matches rank\n"
        "highest, then description. Returns at most 25 `Community` records visible to the caller\n"
        "(same rules as `GET /api/v1/communities`).",
        true,
        {"query"}},
       &SearchApi::search_communities},
      {{"search_profiles",
        "get",
        "/api/v1/search/profiles",
        std::nullopt,
        group::body<m::auth::UserProfileListResponse>(),
        "Search public user profiles by username and home server.",
        "Bearer token only (no additional permission). Uses Postgres full-text search with prefix\n"
        "matching; username matches rank highest, then home server. Returns at most 25 `UserProfile`\n"
        "records.",
        true,
        {"query"}},
       &SearchApi::search_profiles},
  };
  return table;
}

namespace {

// Separates three cases: a parameter that cannot be read passes its own failure on, an absent one
// becomes a parameter failure naming \"query\", and a present one is moved out. Only presence is
// tested, so an empty text gets through and is left to the search itself.
rest::Outcome<std::string> query_text(const http::Request& request) {
  auto query = rest::query_param(request, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  if (!*query) return std::unexpected(rest::parse_param_failure("query", "the parameter is required"));
  return std::move(**query);
}

}  // namespace

// Grants for other entities or other actions are skipped. For example, a view grant on community A
// plus an update grant on community B yields only A's id.
vostrel_db::community::CommunityVisibility community_visibility(
    const auth_middleware::AuthenticatedContext& context) {
  vostrel_db::community::CommunityVisibility visibility;
  for (const auto& grant : context.permissions) {
    if (grant.entity != PermissionEntity::Community || grant.action != "view") continue;
    // One wildcard settles the answer, so ids gathered from earlier grants are dropped and later
    // grants are not read. With grants for A, then \"*\", then B, the result is the full view with
    // an empty id list.
    if (grant.instance == "*") return {true, {}};
    // An instance that names no id covers no community id.
    if (auto id = vostrel_auth::rbac::parse_uuid_id_wire(grant.instance))
      visibility.private_ids.push_back(*id);
  }
  return visibility;
}

SearchApi::SearchApi(vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage)
    : pool_(std::move(pool)), storage_(std::move(storage)) {}

SearchApi::Answer SearchApi::search_users(Self api, http::Request request) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto query = query_text(request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  // The permission is tested after the query text, so a caller without it who also leaves out the
  // parameter gets the parameter failure. The test still comes before any database work.
  if (auto allowed = rbac::validate_user_has_permission(auth->context, PermissionEntity::User, "view", "*");
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  m::auth::UserListResponse body;
  // No prefix query comes back when the text holds no search term. The body then keeps its empty
  // list and is answered as a normal success.
  if (auto prefix = vostrel_db::user::user_search_tsquery(*query)) {
    auto users = co_await vostrel_db::user::search_users(api->pool(), std::move(*prefix), kResultLimit);
    if (!users)
      co_return std::unexpected(reply::database_failure(kTarget, "search_users", users.error()));
    body.users = std::move(*users);
  }
  co_return reply::json(to_json(body));
}

SearchApi::Answer SearchApi::search_communities(Self api, http::Request request) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto query = query_text(request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  m::community::CommunityListResponse body;
  // Visibility is part of the statement, so private matches the caller cannot see never take
  // places among the 25. A text without search terms finds nothing without a statement.
  auto found = co_await vostrel_db::community::search_communities(api->pool(), std::move(*query),
                                                                  community_visibility(auth->context), kResultLimit);
  if (!found) {
    co_return std::unexpected(reply::database_failure(kTarget, "search_communities", found.error()));
  }
  std::vector<m::community::Community> visible;
  // A second check of each row against the same grants. A refused community is left out silently
  // instead of failing the request, so 25 rows with one refused give 24 in the answer.
  for (auto& community : *found) {
    if (rbac::ensure_user_can_view_community(auth->context, community)) visible.push_back(std::move(community));
  }
  // Icons are filled after the filter, so no storage work is spent on communities that are not
  // returned.
  body.communities = co_await community_icon::hydrate_communities(api->storage(), std::move(visible));
  co_return reply::json(to_json(body));
}

// Being signed in is enough here: the authentication result is tested for failure, but its grants
// are not consulted.
SearchApi::Answer SearchApi::search_profiles(Self api, http::Request request) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto query = query_text(request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  m::auth::UserProfileListResponse body;
  if (auto prefix = vostrel_db::user::user_search_tsquery(*query)) {
    auto found = co_await vostrel_db::user_profile::search_user_profiles(api->pool(), std::move(*prefix),
                                                                         kResultLimit);
    if (!found) {
      // The label names the repository function, not this handler, so log entries point to the
      // failing database call.
      co_return std::unexpected(reply::database_failure(kTarget, "search_user_profiles", found.error()));
    }
    body.profiles = co_await profile_avatar::hydrate_user_profiles(api->storage(), std::move(*found));
  }
  co_return reply::json(to_json(body));
}

}  // namespace vostrel_api::search
