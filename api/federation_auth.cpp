/*
 * Decides whether a request really comes from the peer server of a given domain. The token is
 * taken from the request first, then the domain's stored record is loaded, its inbound state
 * checked, and the token verified with the record's key set. The first step that fails ends the
 * request with its own status, so a domain without active federation gives 404 even when the token
 * is bad.
 */
#include "api/federation_auth.hpp"

#include "api/reply.hpp"
#include "common/log.hpp"
#include "db/federated_server.hpp"

namespace vostrel_api::federation_auth {

namespace repo = vostrel_db::federated_server;
using vostrel_models::federation::FederatedServerInboundState;

namespace {

// Shared by the missing and the failing token, so the caller gets the same 401 for both.
rest::Failure token_required() {
  return rest::api_error(401, rest::codes::auth_unauthorized, rest::messages::server_token_required);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The name is compared in lower case only, so the header names must arrive lower-cased. The first
// match decides and later ones are ignored. "Bearer  abc " gives "abc".
std::optional<std::string> bearer_token_from_request(const http::Request& request) {
  const http::Header* found = nullptr;
  for (const auto& header : request.headers) {
    if (header.name == "authorization") {
      found = &header;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  const std::string& value = found->value;
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) return std::nullopt;
  std::string_view token = std::string_view(value).substr(kScheme.size());
  while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
  return std::string(token);
}

rest::Failure map_federation_jwt_error(const vostrel_auth::federation_jwt::FederationJwtError& error) {
  vostrel_common::log::debug(kTarget, "federation server jwt validation failed: " + error.text());
  return token_required();
}

boost::asio::awaitable<rest::Outcome<std::string>> authenticate_federated_server_request(
    vostrel_db::PoolPtr pool, http::Request request, std::string domain) {
  // Checked before the lookup, so a request without a token costs no query.
  auto token = bearer_token_from_request(request);
  if (!token) co_return std::unexpected(token_required());
  auto record = co_await repo::get_federated_server_with_jwks_by_domain(pool, domain);
  if (!record) {
    co_return std::unexpected(
        reply::internal_error(kTarget, "get_federated_server_with_jwks_by_domain", record.error().text()));
  }
  // The outer result tells whether the query worked, the inner one whether a record exists.
  if (!*record) {
    co_return std::unexpected(
        rest::api_error(404, rest::codes::resource_not_found, rest::messages::federation_record_missing));
  }
  if ((*record)->detail.inbound.state != FederatedServerInboundState::Federated) {
    co_return std::unexpected(
        rest::api_error(404, rest::codes::resource_not_found, rest::messages::federation_inactive));
  }
  // Collects the stored keys that cannot verify; they are logged only if the token then fails, as
  // a likely cause.
  std::vector<std::string> unusable;
  auto keys = repo::jwks_from_value((*record)->jwks_json, &unusable);
  if (!keys)
    co_return std::unexpected(reply::internal_error(kTarget, "jwks parse failed", keys.error().text()));
  auto claims = vostrel_auth::federation_jwt::decode_server_token_with_jwks(*keys, *token, domain);
  if (!claims) {
    for (const auto& key : unusable) {
      vostrel_common::log::error(kTarget, "stored key of " + domain + " cannot verify: " + key);
    }
    co_return std::unexpected(map_federation_jwt_error(claims.error()));
  }
  co_return domain;
}

}  // namespace vostrel_api::federation_auth
