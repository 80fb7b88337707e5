/*
 * Turns credentials or a refresh token into new tokens, and revokes refresh tokens on request.
 * Login checks the password and hands out a refresh token only. The refresh and dpop operations
 * each build a signing callback and give it to rotate_and_sign, which does the rotation, the owner
 * look-up and the signing inside one transaction. Expected failures travel as the error side of
 * the outcome, so a handler stops at the first one and returns it unchanged or mapped to a reply.
 */
#include "api/auth.hpp"

#include <cstdint>
#include <functional>
#include <string>

#include "api/auth_middleware.hpp"
#include "common/log.hpp"
#include "api/reply.hpp"
#include "auth/dpop.hpp"
#include "auth/jwt_service.hpp"
#include "common/time_text.hpp"
#include "db/user.hpp"
#include "models/account.hpp"

namespace vostrel_api::auth {

namespace m = vostrel_models;
namespace rt = vostrel_db::refresh_token;
using vostrel_common::Timestamp;
using vostrel_models::auth::User;

const std::vector<group::Route<AuthApi>>& AuthApi::routes() {
  // The table is a function-local static: it is built once, on the first call, and the returned
  // reference stays valid afterwards. Each entry pairs an operation's published description with
  // its handler, so a new operation needs both here.
  static const std::vector<group::Route<AuthApi>> table = {
      {{"login", "post", "/auth/login", group::body<m::auth::UserCredentials>(), group::body<m::auth::JWT>(),
        "Log in with credentials.",
        "Unauthenticated. Accepts `UserCredentials`. Returns an opaque refresh token valid for one week on "
        "success, **401** for invalid credentials, and **400** when the body fails validation.",
        false},
       &AuthApi::login},
      {{"refresh", "post", "/auth/refresh", group::body<m::auth::RefreshRequest>(),
        group::body<m::auth::BearerToken>(), "Refresh the bearer access token.",
        "Unauthenticated. Accepts an opaque refresh token in `RefreshRequest`. Returns a bearer token valid "
        "for sixty minutes plus a rotated refresh token on success, or **401** when the refresh token is "
        "invalid or expired.",
        false},
       &AuthApi::refresh},
      {{"dpop", "post", "/auth/dpop", group::body<m::auth::RefreshRequest>(),
        group::body<m::auth::DpopAccessToken>(), "Exchange a refresh token for a DPoP-bound access token.",
        "Unauthenticated. Accepts an opaque refresh token in `RefreshRequest` and a `DPoP` proof header "
        "binding the client's public key to this request. Returns a DPoP access token valid for five minutes "
        "plus a rotated refresh token on success, or **401** when the refresh token or proof is invalid.",
        false},
       &AuthApi::dpop},
      {{"logout", "post", "/auth/logout", group::body<m::auth::RefreshRequest>(), std::nullopt,
        "Log out by revoking the presented refresh token.",
        "Unauthenticated. Accepts an opaque refresh token in `RefreshRequest`. Returns **204** on success "
        "(idempotent if the token is already absent).",
        false},
       &AuthApi::logout},
  };
  return table;
}

namespace {

rest::Failure unauthorized(std::string_view message) {
  return rest::api_error(401, rest::codes::auth_unauthorized, message);
}

struct AccessToken {
  std::string token;
  Timestamp expires_on;
};
// Signs the access token for the user; the error is the signer's display text.
using Signer = std::function<std::expected<AccessToken, std::string>(const User&)>;

// Log labels of one token flow.
struct FlowLabels {
  std::string_view lookup;   // user lookup failed
  std::string_view missing;  // no user for the token's reference
  std::string_view sign;     // access token not signed
};

// The refresh member stays empty while the transaction is open and is filled only after the
// commit. A complete value therefore means that the rotation has been committed.
struct Issued {
  AccessToken access;
  rt::RotatedRefreshToken refresh;
  User user;
};

// Rotates the refresh token and, before the rotation commits, loads its owner and signs the
// access token: any failure rolls the rotation back and the presented token stays usable.
boost::asio::awaitable<rest::Outcome<Issued>> rotate_and_sign(vostrel_db::PoolPtr pool, std::string token,
                                                              Timestamp now, FlowLabels labels, Signer sign) {
  // On success this holds the open transaction together with the rotated record, so every path
  // below must end in either a rollback or a commit.
  auto pending = co_await rt::begin_rotation(std::move(pool), std::move(token), now);
  if (!pending) co_return std::unexpected(refresh_token_error(pending.error()));

  // The three failure branches record their reply here instead of returning, so that a single
  // rollback below serves them all.
  std::optional<rest::Failure> failure;
  std::optional<Issued> issued;
  // The look-up runs on the rotation's own transaction, and the user reference comes from the
  // stored token record, not from the request.
  auto user = co_await vostrel_db::user::get_user_by_user_ref(pending->tx, pending->rotated.user_ref);
  if (!user) {
    failure = reply::database_failure(kTarget, labels.lookup, user.error());
  } else if (!*user) {
    // The query worked but found no row: a valid token refers to a user that does not exist. That
    // is reported as an internal error, not as a bad token.
    failure = reply::internal_error(kTarget, labels.missing, pending->rotated.user_ref);
  } else if (auto access = sign(**user); !access) {
    failure = reply::internal_error(kTarget, labels.sign, access.error());
  } else {
    // The user is moved only after the signer has read it. The empty braces hold the place of the
    // refresh token until the commit delivers it.
    issued = Issued{std::move(*access), {}, std::move(**user)};
  }
  if (failure) {
    co_await pending->tx.rollback();
    co_return std::unexpected(std::move(*failure));
  }
  // The commit consumes the pending rotation, so nothing may be read from it afterwards. If the
  // commit fails, the access token already signed is dropped and never reaches the client.
  auto committed = co_await rt::commit_rotation(std::move(*pending));
  if (!committed) co_return std::unexpected(refresh_token_error(committed.error()));
  issued->refresh = std::move(*committed);
  co_return std::move(*issued);
}

}  // namespace

// Separates a token the client got wrong from a failure of the storage behind it; only the second
// is passed to the database failure reply.
rest::Failure refresh_token_error(const rt::RefreshTokenError& error) {
  if (error.kind == rt::RefreshTokenErrorKind::InvalidToken)
    return unauthorized(rest::messages::refresh_token_invalid);
  return reply::database_failure(kTarget, "refresh token operation failed", error);
}

AuthApi::AuthApi(vostrel_db::PoolPtr pool, vostrel_config::VostrelConfig config)
    : pool_(std::move(pool)), config_(std::move(config)) {}

AuthApi::Answer AuthApi::login(Self api, http::Request request) {
  auto body = reply::unscreened_body_as<m::auth::UserCredentials>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Validation runs before any database work, and its report lists the problems for the client.
  if (auto errors = body->validate(); !errors.empty()) {
    co_return std::unexpected(rest::validation_error(errors.report()));
  }
  // No account name or password holds a NUL character (the database cannot even store one):
  // such a login fails like any other wrong one, without asking the database.
  if (body->username.find('\0') != std::string::npos || body->password.find('\0') != std::string::npos) {
    co_return std::unexpected(unauthorized(rest::messages::credentials_invalid));
  }
  // Exactly as received: only accounts of this server, no trimming or case folding.
  auto user = co_await vostrel_db::user::verify_login(api->pool(), body->username, body->password,
                                                      api->config().auth.server_domain);
  // The result has two layers: the outer one fails when the database could not answer, the inner
  // one is empty when the credentials did not match. Testing them in this order keeps an outage
  // from looking like a wrong password.
  if (!user)
    co_return std::unexpected(reply::database_failure(kTarget, "login verify failed", user.error()));
  if (!*user) co_return std::unexpected(unauthorized(rest::messages::credentials_invalid));

  // The clock is read after the credential check, so time spent on that check does not shorten the
  // life of the new token.
  const auto now = vostrel_common::now_utc();
  // The reference is needed twice, first as text for the stored token and then, moved, in the
  // reply, so the move has to come last.
  auto ref = (*user)->user_ref();
  auto issued = co_await rt::issue_refresh_token(api->pool(), ref.to_at_string(), now);
  if (!issued) {
    co_return std::unexpected(
        reply::database_failure(kTarget, "refresh token issue failed", issued.error()));
  }
  co_return reply::json(to_json(m::auth::JWT{std::move(issued->first), issued->second, std::move(ref)}));
}

AuthApi::Answer AuthApi::refresh(Self api, http::Request request) {
  auto body = reply::body_as<m::auth::RefreshRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  const auto now = vostrel_common::now_utc();
  // The callback owns copies of the auth settings and the instant, so it does not depend on this
  // frame's locals. It shares that instant with the rotation, which keeps both new tokens on the
  // same clock reading.
  Signer sign = [auth = api->config().auth,
                 now](const User& user) -> std::expected<AccessToken, std::string> {
    auto signed_token =
        vostrel_auth::jwt_service::encode_bearer_token(auth, now, user.username, user.home_server);
    if (!signed_token) return std::unexpected(signed_token.error().text());
    // The expiry is taken from the claims that were signed rather than computed again, so the
    // reply cannot disagree with the token.
    return AccessToken{std::move(signed_token->first),
                       vostrel_auth::jwt_service::expires_on_from_claims(signed_token->second)};
  };
  auto issued = co_await rotate_and_sign(
      api->pool(), std::move(body->token), now,
      {"get_user_by_user_ref after refresh", "refresh token user_ref not found", "jwt bearer encode failed"},
      std::move(sign));
  if (!issued) co_return std::unexpected(std::move(issued.error()));
  co_return reply::json(to_json(m::auth::BearerToken{
      std::move(issued->access.token), issued->access.expires_on, std::move(issued->refresh.token),
      issued->refresh.expires_at, issued->user.user_ref()}));
}

AuthApi::Answer AuthApi::dpop(Self api, http::Request request) {
  namespace dp = vostrel_auth::dpop;
  auto body = reply::body_as<m::auth::RefreshRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The proof's presence is checked before the rotation starts, so a request without one leaves
  // its refresh token unspent.
  auto proof = auth_middleware::dpop_proof_from_request(request);
  if (!proof) co_return std::unexpected(unauthorized(rest::messages::dpop_proof_required));

  // One instant for the proof's age, the rotation and the access token.
  const auto now = vostrel_common::now_utc();
  // This is the address as the client saw it, without the query; the proof is compared with it.
  const auto uri = auth_middleware::request_absolute_uri(request, api->config());
  auto key = dp::decoding_key_from_config(api->config().auth);
  if (!key)
    co_return std::unexpected(reply::internal_error(kTarget, "dpop decoding key", key.error().text()));
  // No replay set: the proof is spent with the refresh token it accompanies.
  const dp::DpopCheckContext context{std::move(*key), api->config().auth.server_domain, std::nullopt, nullptr,
                                     now};
  // The method is a literal because the route is registered for POST alone. A failed check returns
  // before rotate_and_sign, so the refresh token remains usable for another try.
  auto checked = dp::validate_dpop_proof_for_request(context, "POST", uri, *proof);
  if (!checked) {
    // The exact cause goes to the log only; the client gets one general message whatever part of
    // the proof failed.
    vostrel_common::log::info(kTarget, "dpop proof validation failed: " + checked.error().text(),
                              {{"htu", request.target}});
    co_return std::unexpected(unauthorized(rest::messages::dpop_proof_invalid));
  }

  // The client's public key moves from the checked proof into the callback, which binds the access
  // token to it. The checked result must not be asked for the key after this point.
  Signer sign = [auth = api->config().auth, now,
                 jwk = std::move(checked->jwk)](const User& user) -> std::expected<AccessToken, std::string> {
    auto signed_token =
        dp::generate_dpop_access_token(auth, now, user.username, user.home_server, jwk, std::nullopt);
    if (!signed_token) return std::unexpected(signed_token.error().text());
    return AccessToken{std::move(signed_token->first), dp::expires_on_from_dpop_claims(signed_token->second)};
  };
  auto issued =
      co_await rotate_and_sign(api->pool(), std::move(body->token), now,
                               {"get_user_by_user_ref after dpop", "dpop refresh token user_ref not found",
                                "dpop access token encode failed"},
                               std::move(sign));
  if (!issued) co_return std::unexpected(std::move(issued.error()));
  // Only the token strings are moved out of the result; the user record is untouched, so its
  // reference can still be read in the same expression.
  co_return reply::json(to_json(m::auth::DpopAccessToken{
      std::move(issued->access.token), issued->access.expires_on, std::move(issued->refresh.token),
      issued->refresh.expires_at, issued->user.user_ref()}));
}

AuthApi::Answer AuthApi::logout(Self api, http::Request request) {
  auto body = reply::body_as<m::auth::RefreshRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Only the presented token goes; access tokens already issued live until they expire.
  auto revoked = co_await rt::revoke_refresh_token(api->pool(), std::move(body->token));
  // Only a failed operation is an error here. The value inside a successful result is not
  // examined, so the client gets the same empty reply whatever it says.
  if (!revoked) {
    co_return std::unexpected(
        reply::database_failure(kTarget, "refresh token revoke failed", revoked.error()));
  }
  co_return reply::empty();
}

}  // namespace vostrel_api::auth
