#pragma once
// The repository of `federated_servers`: one row per peer domain with its inbound and outbound
// state, default role and stored key set. Every operation takes a pooled connection for its
// statements and runs outside a transaction; domains are lower-cased first.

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
// that is not a JSON Web Key is Json. Keys that cannot verify here (another curve or key type)
// are left out and, when `unusable` is given, listed there as "\"kid\": reason".
std::expected<std::vector<vostrel_auth::jose::Jwk>, FederatedServerRepoError> jwks_from_value(
    const std::optional<std::string>& jwks_json, std::vector<std::string>* unusable = nullptr);

// Look-ups by domain (lower-cased first); none when no row.
boost::asio::awaitable<std::expected<std::optional<FederatedServerDetail>, FederatedServerRepoError>>
get_federated_server_by_domain(PoolPtr pool, std::string domain);
boost::asio::awaitable<std::expected<std::optional<FederatedServerWithJwks>, FederatedServerRepoError>>
get_federated_server_with_jwks_by_domain(PoolPtr pool, std::string domain);

// Every record, ordered by domain.
boost::asio::awaitable<std::expected<std::vector<FederatedServerDetail>, FederatedServerRepoError>>
list_federated_servers(PoolPtr pool);
// The records whose outbound state is VALIDATED, ordered by domain, with their remote name and
// description ("" for NULL).
boost::asio::awaitable<
    std::expected<std::vector<vostrel_models::federation::FederatedServerPublic>, FederatedServerRepoError>>
list_validated_federation_public(PoolPtr pool);

// Inserts a record (PENDING, UNVALIDATED) or changes the given settings of an existing one; an
// absent setting keeps the stored value. InvalidDomain for a domain that fails its rules once
// lower-cased, RoleNotFound for a default role that names no server role.
boost::asio::awaitable<std::expected<void, FederatedServerRepoError>> upsert_federated_server(
    PoolPtr pool, std::string domain, std::optional<std::uint16_t> port, std::optional<std::string> tls_key,
    std::optional<vostrel_models::uuid7::Uuid7> default_role, vostrel_models::DateTime now);
// Whether a row was deleted.
boost::asio::awaitable<std::expected<bool, FederatedServerRepoError>> delete_federated_server(PoolPtr pool,
                                                                                             std::string domain);

// State changes; each gives the row a new `date_updated`, later than any it had, which serves as
// the row's version. SUSPEND applies whatever the row holds. FEDERATE and VALIDATE apply only while
// the row still has the version `read` that the caller based its decision on, so a slow action
// never undoes a change made meanwhile. Each gives false when no row matched (gone, or changed).
using vostrel_models::federation::FederatedServerInboundState;
using vostrel_models::federation::FederatedServerOutboundState;
boost::asio::awaitable<std::expected<bool, FederatedServerRepoError>> update_inbound_suspended(
    PoolPtr pool, std::string domain, vostrel_models::DateTime now);
// `jwks_json`: the key set as a JSON array.
boost::asio::awaitable<std::expected<bool, FederatedServerRepoError>> update_inbound_federated(
    PoolPtr pool, std::string domain, vostrel_models::DateTime read, std::string jwks_json, std::string jwks_hash,
    vostrel_models::DateTime now);
boost::asio::awaitable<std::expected<bool, FederatedServerRepoError>> update_outbound_suspended(
    PoolPtr pool, std::string domain, vostrel_models::DateTime now);
boost::asio::awaitable<std::expected<bool, FederatedServerRepoError>> update_outbound_validated(
    PoolPtr pool, std::string domain, vostrel_models::DateTime read, std::optional<std::string> remote_name,
    std::optional<std::string> remote_description, vostrel_models::DateTime now);

}  // namespace vostrel_db::federated_server
