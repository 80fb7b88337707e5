/*
 * Checks a DPoP token and its proof in three steps: load the context that fits the token, validate
 * the claims against it, then turn those claims into the caller's context. The kind of context
 * loaded decides the last step, by user name for a local one and through a resolved user for a
 * federated one. Database errors pass through one mapping, while a failed proof check is answered
 * directly with 401.
 */
#include <fmt/format.h>

#include <mutex>

#include "api/auth_middleware.hpp"
#include "api/dpop_road.hpp"
#include "api/reply.hpp"
#include "common/log.hpp"
#include "db/federated_dpop_auth.hpp"

namespace vostrel_api::auth_middleware {

constexpr std::string_view kLogTarget = "vostrel_api::auth_middleware";

namespace rest = vostrel_net::rest;
namespace fda = vostrel_db::federated_dpop_auth;

// Separates trouble on the server's side from a refused caller: server and repository errors give
// 503 or 500, and kinds not named here fall to the default 401.
rest::Failure map_federated_dpop_auth_error(const fda::FederatedDpopAuthError& error) {
  using Kind = fda::FederatedDpopAuthError::Kind;
  switch (error.kind) {
    case Kind::FederatedServer:
    case Kind::UserRepo:
      if (error.unavailable) return reply::unavailable(kLogTarget, "federated dpop auth", error.text());
      return reply::internal_error(kLogTarget, "federated dpop auth", error.text());
    case Kind::MissingDefaultRole:
      return reply::internal_error(kLogTarget, "federated dpop auth",
                                   "federated server missing default role");
    default:
      return rest::api_error(401, rest::codes::auth_unauthorized, rest::messages::dpop_token_invalid);
  }
}

boost::asio::awaitable<rest::Outcome<AuthenticatedContext>> dpop_context(
    vostrel_db::PoolPtr pool, std::shared_ptr<const vostrel_config::VostrelConfig> config,
    std::shared_ptr<vostrel_auth::dpop::SharedReplaySet> proof_ids, std::string method, std::string uri,
    std::string token, std::string proof) {
  auto context = co_await fda::load_dpop_validation_context(pool, config->auth, token);
  if (!context) co_return std::unexpected(map_federated_dpop_auth_error(context.error()));
  // The lock lives only inside this lambda, so it is released before the next co_await. A
  // std::mutex must be unlocked by the thread that locked it, and a suspended coroutine may resume
  // on another.
  auto claims = [&] {
    std::lock_guard lock(proof_ids->mutex);
    return fda::validate_dpop_with_context(config->auth, *context, method, uri, token, proof, &proof_ids->set);
  }();
  if (!claims) {
    vostrel_common::log::debug(kLogTarget,
                               fmt::format("auth dpop validation failed: {}", claims.error().text()));
    // get_if yields null for a local context, so stored keys are reported just for a federated
    // issuer.
    if (const auto* fed = std::get_if<fda::FederatedContext>(&*context)) {
      for (const auto& key : fed->unusable_keys) {
        vostrel_common::log::error(kLogTarget,
                                   fmt::format("federated dpop auth: stored key of {} cannot verify: {}", fed->issuer, key));
      }
    }
    co_return std::unexpected(rest::api_error(401, rest::codes::auth_unauthorized, rest::messages::dpop_token_invalid));
  }
  if (std::holds_alternative<fda::LocalContext>(*context)) {
    co_return co_await authenticated_context_for_username(
        std::move(pool), std::move(claims->username), std::move(claims->iss),
        [] { return rest::api_error(401, rest::codes::auth_unauthorized, rest::messages::dpop_token_invalid); });
  }
  // Context and claims are consumed here, while pool is copied because the last call still needs
  // it.
  auto user = co_await fda::resolve_dpop_user(pool, std::move(*context), std::move(*claims));
  if (!user) co_return std::unexpected(map_federated_dpop_auth_error(user.error()));
  co_return co_await authenticated_context_for_user(std::move(pool), std::move(*user));
}

}  // namespace vostrel_api::auth_middleware
