#pragma once
// The authentication layer of the REST service. Paths under "/api/" and "/streaming/" need a
// bearer token or a DPoP-bound token with its proof (this server's or a trusted peer's); the
// caller's user record and effective grants are then attached to the request as the
// AuthenticatedContext. Other paths pass untouched. Refusals are envelope failures (401; 503 when
// the database cannot serve now, 500 for another database failure; causes are logged, never
// shown).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth_context.hpp"
#include "auth/dpop.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "net/http/message.hpp"
#include "net/rest/endpoint.hpp"

namespace vostrel_db::federated_dpop_auth {
struct FederatedDpopAuthError;
}

namespace vostrel_api::auth_middleware {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

// The DPoP proof identifiers seen by the service, shared by all its requests.
using ProofIdSet = vostrel_auth::dpop::SharedReplaySet;

struct Credential {
  enum class Scheme { Bearer, Dpop };
  Scheme scheme;
  std::string token;
  friend bool operator==(const Credential&, const Credential&) = default;
};

// The first value of a header (case-insensitive name), cut at the first ",", trimmed; none when
// absent, empty, or holding a byte outside tab and 0x20-0x7E.
std::optional<std::string> header_value(const std::vector<http::Header>& headers, std::string_view name);
// The request path without its query ("/" when empty): a view into the request.
std::string_view request_path(const http::Request& request);
// Case-sensitive: "/api/..." or "/streaming/...".
bool path_requires_api_auth(const http::Request& request);
// "Bearer <token>" or "DPoP <token>" (scheme in any case); none for anything else.
std::optional<Credential> authorization_from_request(const http::Request& request);
// The trimmed `DPoP` header; none when absent, empty or not printable ASCII.
std::optional<std::string> dpop_proof_from_request(const http::Request& request);
// The host alone for the scheme's default port or no port, else "host:port".
std::string format_authority(std::string_view scheme, std::string_view host, std::optional<std::uint16_t> port);
// scheme + "://" + authority; a port inside `host` replaces `port`.
std::string origin_from_scheme_host_port(std::string_view scheme, std::string_view host,
                                         std::optional<std::uint16_t> port);
// The origin as the client saw it: forwarded headers, then Host, then the target's own
// authority (loopback names excepted), then `auth.server_domain`.
std::string request_origin(const http::Request& request, const vostrel_config::VostrelConfig& config);
// The origin and the path without its query: what a DPoP proof's `htu` must name.
std::string request_absolute_uri(const http::Request& request, const vostrel_config::VostrelConfig& config);

// 500 (logged) for FederatedServer, UserRepo and MissingDefaultRole, 503 for the first two when
// the database could not serve now; 401 "Invalid or expired DPoP access token." for every other
// case.
rest::Failure map_federated_dpop_auth_error(const vostrel_db::federated_dpop_auth::FederatedDpopAuthError& error);

// Server-role grants, then community-role grants, then the owner grants of each owned community,
// repeats removed (first kept), read in one statement. 503 when the database cannot serve now,
// 500 on another failure.
boost::asio::awaitable<rest::Outcome<AuthenticatedContext>> authenticated_context_for_user(
    vostrel_db::PoolPtr pool, vostrel_models::auth::User user);
// The same for the user (username, home server), the user record read in the same statement;
// `unknown()` when there is no such user (built only then).
boost::asio::awaitable<rest::Outcome<AuthenticatedContext>> authenticated_context_for_username(
    vostrel_db::PoolPtr pool, std::string username, std::string home_server, rest::Failure (*unknown)());

// The operations' security scheme "TokenBasedAuth": the context the middleware attached.
struct TokenBasedAuth {
  // The request's own context, shared rather than copied: a handler reads it, never changes it.
  std::shared_ptr<const AuthenticatedContext> held;
  const AuthenticatedContext& context;

  static constexpr std::string_view scheme_name = "TokenBasedAuth";
  static constexpr std::string_view header_name = "Authorization";
  static constexpr std::string_view description =
      "Uses JWT access tokens passed in via `Authorization` header. Both `Bearer` and `DPoP` token\n"
      "schemes are accepted.";

  // 401 "authorization error" without an `Authorization` header, 401 "Authentication context is
  // missing." when no context was attached.
  static rest::Outcome<TokenBasedAuth> from_request(const http::Request& request);
};

// What the layer below would answer a request from its head alone, before any of its body is
// read: no usable credential, a bearer token that does not verify, a DPoP token without its proof.
// None when only the database (or the DPoP proof's check) can tell.
std::optional<rest::Failure> refusal_on_head(const http::Request& head, const vostrel_config::Auth& auth);

class BearerAuthEndpoint final : public rest::Endpoint {
 public:
  BearerAuthEndpoint(rest::EndpointPtr inner, vostrel_config::VostrelConfig config, vostrel_db::PoolPtr pool,
                     std::shared_ptr<ProofIdSet> proof_ids);
  boost::asio::awaitable<rest::Outcome<http::Response>> call(http::Request&& request) const override;

 private:
  // The caller's context attached, then the inner endpoint: a path that needs authentication.
  boost::asio::awaitable<rest::Outcome<http::Response>> authenticated(http::Request request) const;

  rest::EndpointPtr inner_;
  std::shared_ptr<const vostrel_config::VostrelConfig> config_;
  vostrel_db::PoolPtr pool_;
  std::shared_ptr<ProofIdSet> proof_ids_;
};

class BearerAuthMiddleware {
 public:
  BearerAuthMiddleware(vostrel_config::VostrelConfig config, vostrel_db::PoolPtr pool,
                       std::shared_ptr<ProofIdSet> proof_ids)
      : config_(std::move(config)), pool_(std::move(pool)), proof_ids_(std::move(proof_ids)) {}
  rest::EndpointPtr transform(rest::EndpointPtr inner) const;

 private:
  vostrel_config::VostrelConfig config_;
  vostrel_db::PoolPtr pool_;
  std::shared_ptr<ProofIdSet> proof_ids_;
};

}  // namespace vostrel_api::auth_middleware
