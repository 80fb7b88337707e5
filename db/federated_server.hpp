#pragma once
// The reading side of `federated_servers`: one row per peer domain with its inbound and
// outbound state, default role and stored key set.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/jose.hpp"
#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "models/federation.hpp"

namespace vostrel_db::federated_server {

enum class FederatedServerRepoErrorKind { Pool, Postgres, Json, InvalidState, RoleNotFound, InvalidDomain };

struct FederatedServerRepoError : RepoError<FederatedServerRepoErrorKind> {
  using Kind = FederatedServerRepoErrorKind;
  using RepoError::RepoError;
  // "pool: ...", "postgres: ...", "json: ...", "invalid state in database", "role not found", "invalid domain".
  std::string text() const;
};

using vostrel_models::federation::FederatedServerDetail;

struct FederatedServerWithJwks {
  FederatedServerDetail detail;
  std::optional<std::string> jwks_json;  // the stored key set as JSON text; absent or unreadable -> none
};

std::expected<FederatedServerDetail, FederatedServerRepoError> row_to_federated_server_detail(const Row& row);
std::expected<FederatedServerWithJwks, FederatedServerRepoError> row_to_federated_server_with_jwks(const Row& row);
// An array of keys, or an object whose `keys` is one. Anything else is InvalidState; an element
// that is not a usable key is Json.
std::expected<std::vector<vostrel_auth::jose::Jwk>, FederatedServerRepoError> jwks_from_value(
    const std::optional<std::string>& jwks_json);

// Look-ups by domain (lower-cased first); none when no row.
boost::asio::awaitable<std::expected<std::optional<FederatedServerDetail>, FederatedServerRepoError>>
get_federated_server_by_domain(PoolPtr pool, std::string domain);
boost::asio::awaitable<std::expected<std::optional<FederatedServerWithJwks>, FederatedServerRepoError>>
get_federated_server_with_jwks_by_domain(PoolPtr pool, std::string domain);

}  // namespace vostrel_db::federated_server
