#pragma once
// Communities. Creating one also creates its default member role, in one transaction.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/community_role.hpp"
#include "db/pool.hpp"
#include "db/repo_error.hpp"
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

}  // namespace vostrel_db::community
