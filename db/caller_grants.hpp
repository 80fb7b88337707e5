#pragma once
// What an authenticated request needs to know of its caller, read in one statement: the user
// record and the grants of the user's server roles, community roles and owned communities.
// A role's stored permission list is decoded once and kept while its stored text stays the
// same, so a request decodes no JSON for roles it has seen; a caller whose roles are unchanged
// gets the effective list merged for an earlier request.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "models/account.hpp"
#include "models/auth.hpp"

namespace vostrel_db::caller_grants {

using vostrel_models::auth::Permission;
using vostrel_models::auth::User;

enum class CallerGrantsErrorKind { Pool, Postgres, Json };

struct CallerGrantsError : RepoError<CallerGrantsErrorKind> {
  using Kind = CallerGrantsErrorKind;
  using RepoError::RepoError;
  // "pool: ", "postgres: " or "json: " and the cause.
  std::string text() const;
};

// A list of grants shared by the requests that have the same one.
using PermissionSet = std::shared_ptr<const std::vector<Permission>>;

struct Caller {
  User user;
  // Server-role grants, then community-role grants, then the owner grants of each owned
  // community; repeats removed (the first kept). Never null.
  PermissionSet permissions;
};

// The local or foreign user (username, home server) with its grants; none when no such user.
boost::asio::awaitable<std::expected<std::optional<Caller>, CallerGrantsError>> load_caller(
    PoolPtr pool, std::string username, std::string home_server);

// The grants of the user `user_ref`, in Caller's order.
boost::asio::awaitable<std::expected<std::vector<Permission>, CallerGrantsError>> load_grants(PoolPtr pool,
                                                                                             std::string user_ref);

// The statement load_caller sends, $1 the username and $2 the home server (for its plan).
std::string_view caller_statement();

// Decoded role permission lists the calling thread holds now (for tests).
std::size_t cached_role_count();

}  // namespace vostrel_db::caller_grants
