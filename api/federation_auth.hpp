#pragma once
// Authentication of a calling peer server on the server-to-server operations: its server token,
// checked against the key set stored for it when inbound federation was activated. Reads only.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "auth/federation_jwt.hpp"
#include "db/pool.hpp"
#include "net/http/message.hpp"
#include "net/rest/error.hpp"

namespace vostrel_api::federation_auth {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kTarget = "vostrel_api::federation_auth";

// The token of an `Authorization` value "Bearer <token>" (case-sensitive scheme, visible ASCII and
// tabs only), trimmed; none otherwise. An empty rest is an empty token.
std::optional<std::string> bearer_token_from_request(const http::Request& request);

// 401 "A valid server bearer token is required.", the cause logged at DEBUG.
rest::Failure map_federation_jwt_error(const vostrel_auth::federation_jwt::FederationJwtError& error);

// `domain` is the validated, lower-cased path domain and the token's expected issuer. Gives the
// domain back, or the failure that ends the request: 401 without a valid token, 404 without a
// record or without active inbound federation, 500 when the record or its key set cannot be read.
boost::asio::awaitable<rest::Outcome<std::string>> authenticate_federated_server_request(
    vostrel_db::PoolPtr pool, http::Request request, std::string domain);

}  // namespace vostrel_api::federation_auth
