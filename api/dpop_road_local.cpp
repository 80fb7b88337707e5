// Interim DPoP road while the db library does not build the federated DPoP checks yet: only
// this server's own tokens are accepted; a peer's token is refused as untrusted.
#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "api/dpop_road.hpp"
#include "api/log.hpp"
#include "db/user.hpp"

namespace vostrel_api::auth_middleware {

namespace rest = vostrel_net::rest;
namespace dpop = vostrel_auth::dpop;

// Yields the local user named by a valid token, running the checks from cheap to costly: issuer,
// key, proof, then database.
boost::asio::awaitable<rest::Outcome<vostrel_models::auth::User>> dpop_user(
    vostrel_db::PoolPtr pool, std::shared_ptr<const vostrel_config::VostrelConfig> config,
    std::shared_ptr<vostrel_auth::dpop::SharedReplaySet> proof_ids, std::string method, std::string uri,
    std::string token, std::string proof) {
  const auto refuse = [] {
    return std::unexpected(rest::api_error(401, rest::codes::auth_unauthorized, rest::messages::dpop_token_invalid));
  };
  auto issuer = dpop::peek_dpop_access_token_issuer(token);
  // The issuer is read with no key at hand, so it is unverified at this point and serves only to
  // turn away foreign tokens early. The full check below still decides.
  if (!issuer || !dpop::issuers_match(*issuer, config->auth.server_domain)) co_return refuse();
  // A key that cannot be built takes the same path as a failed check: a debug line and a 401. The
  // key is made before locking, so the mutex covers just the check that uses the shared set.
  auto claims = [&]() -> dpop::DpopResult<dpop::DpopAccessTokenClaims> {
    auto key = dpop::decoding_key_from_config(config->auth);
    if (!key) return std::unexpected(key.error());
    std::lock_guard lock(proof_ids->mutex);
    dpop::DpopCheckContext ctx{*key, config->auth.server_domain, std::nullopt, &proof_ids->set,
                               std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())};
    return dpop::validate_dpop_access_token_matches_request(ctx, method, uri, token, proof);
  }();
  if (!claims) {
    log::emit(log::Level::Debug, log::kAuthMiddleware,
              fmt::format("auth dpop validation failed: {}", claims.error().text()));
    co_return refuse();
  }
  // Two layers come back: an error means the lookup failed and gives 500, while an empty optional
  // means no such user and gives the same 401 as a bad token.
  auto user = co_await vostrel_db::user::get_user_by_username(pool, claims->username, claims->iss);
  if (!user) {
    log::emit(log::Level::Error, log::kAuthMiddleware, fmt::format("federated dpop auth: {}", user.error().text()));
    co_return std::unexpected(rest::api_error(500, rest::codes::server_internal_error, rest::messages::internal_error));
  }
  if (!*user) co_return refuse();
  co_return std::move(**user);
}

}  // namespace vostrel_api::auth_middleware
