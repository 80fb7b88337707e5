#pragma once
// Checking a DPoP-bound token whose issuer is this server or a federated peer, resolving its
// user (provisioning a peer's user on first contact), and the authentication of real-time
// sessions built on it. The replay set belongs to the caller.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/dpop.hpp"
#include "auth/jose.hpp"
#include "auth/streaming_auth.hpp"
#include "config/vostrel_config.hpp"
#include "db/federated_server.hpp"
#include "db/pool.hpp"
#include "db/user.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::federated_dpop_auth {

using vostrel_auth::dpop::issuers_match;
using vostrel_models::auth::User;

struct LocalContext {};
struct FederatedContext {
  std::string issuer;  // lower case
  std::vector<vostrel_auth::jose::Jwk> keys;
  vostrel_models::uuid7::Uuid7 default_role;
  std::vector<std::string> unusable_keys;  // stored keys left out: "\"kid\": reason"
};
using DpopValidationContext = std::variant<LocalContext, FederatedContext>;

struct FederatedDpopAuthError {
  enum class Kind { Dpop, FederatedServer, UserRepo, UnknownUser, UntrustedIssuer, MissingDefaultRole };
  Kind kind;
  std::optional<vostrel_auth::dpop::DpopError> dpop;
  std::string cause;  // the repository error's text for FederatedServer and UserRepo
  bool unavailable = false;  // FederatedServer, UserRepo: the database could not serve now
  std::string text() const;
};

// Own domain (ignoring case) -> Local; else the peer's record, which must be FEDERATED with a
// default role and a readable key set. An issuer that is no valid domain is UntrustedIssuer
// without a look-up.
boost::asio::awaitable<std::expected<DpopValidationContext, FederatedDpopAuthError>> load_dpop_validation_context(
    PoolPtr pool, vostrel_config::Auth auth, std::string access_token);

// The token and proof checks under the chosen keys; `replay_set` is locked by the caller.
vostrel_auth::dpop::DpopResult<vostrel_auth::dpop::DpopAccessTokenClaims> validate_dpop_with_context(
    const vostrel_config::Auth& auth, const DpopValidationContext& context, std::string_view method,
    std::string_view uri, std::string_view access_token, std::string_view proof,
    vostrel_auth::dpop::ReplaySet* replay_set);

boost::asio::awaitable<std::expected<User, FederatedDpopAuthError>> resolve_dpop_user(
    PoolPtr pool, DpopValidationContext context, vostrel_auth::dpop::DpopAccessTokenClaims claims);

vostrel_auth::streaming_auth::StreamingAuthError map_federated_dpop_error(const FederatedDpopAuthError& e);

// Authenticates the first message of a real-time session: a bearer token, or a DPoP token with
// its proof for the method "CONNECT" and `session_uri`. `replay` is shared by the service's
// sessions; its lock is held only around the synchronous proof check.
boost::asio::awaitable<std::expected<User, vostrel_auth::streaming_auth::StreamingAuthError>>
resolve_streaming_authenticate_request(PoolPtr pool, vostrel_config::Auth auth,
                                       std::optional<vostrel_auth::streaming_auth::StreamingCredential> credential,
                                       std::string session_uri, vostrel_auth::dpop::SharedReplaySet* replay);

}  // namespace vostrel_db::federated_dpop_auth
