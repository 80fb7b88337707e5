#pragma once
// The token operation group under /auth (tag "Auth"): log in, refresh, DPoP token issue and log
// out. None of them needs an access token: the refresh token or the credentials in the body are
// the only proof. A presented refresh token is spent only when its successor and the new access
// token are in hand, so a failure never leaves the client without a usable token.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "api/group.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "db/refresh_token.hpp"
#include "net/openapi/document.hpp"

namespace vostrel_api::auth {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kTarget = "vostrel_api::api::auth";

class AuthApi final : public group::TableGroup<AuthApi> {
 public:
  AuthApi(vostrel_db::PoolPtr pool, vostrel_config::VostrelConfig config);

  static constexpr std::string_view tag = "Auth";
  static const std::vector<group::Route<AuthApi>>& routes();

  const vostrel_db::PoolPtr& pool() const { return pool_; }
  const vostrel_config::VostrelConfig& config() const { return config_; }

  // UserCredentials -> JWT (the refresh token alone); 401 for any credential that does not match.
  static Answer login(Self api, http::Request request);
  // RefreshRequest -> BearerToken (one hour) and the refresh token's successor.
  static Answer refresh(Self api, http::Request request);
  // RefreshRequest and a `DPoP` proof of POST on this URI -> DpopAccessToken (five minutes,
  // bound to the proof's key) and the successor.
  static Answer dpop(Self api, http::Request request);
  // RefreshRequest -> empty 200, whether or not the token was stored.
  static Answer logout(Self api, http::Request request);

 private:
  vostrel_db::PoolPtr pool_;
  vostrel_config::VostrelConfig config_;
};

// InvalidToken: 401 "Invalid or expired refresh token.", not logged. Pool and Postgres: logged
// at ERROR as "refresh token operation failed: <error>", 500.
rest::Failure refresh_token_error(const vostrel_db::refresh_token::RefreshTokenError& error);

}  // namespace vostrel_api::auth
