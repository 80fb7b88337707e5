/*
 * Turns a bearer token, or a DPoP token with its proof, into a User. A DPoP request passes three
 * stages in order: load_dpop_validation_context picks the issuer's keys,
 * validate_dpop_with_context checks token and proof against them, and resolve_dpop_user finds or
 * creates the account from the checked claims. The context variant made by the first stage steers
 * the other two, so it must come from the same token. resolve_streaming_authenticate_request runs
 * this chain for a session and maps failures to streaming errors. The replay set is the only
 * shared state, and the streaming path locks it for the second stage alone.
 */
#include "db/federated_dpop_auth.hpp"

#include <mutex>

#include "auth/jwt_service.hpp"
#include "common/utf8.hpp"
#include "models/federation.hpp"
#include "models/identity.hpp"

namespace vostrel_db::federated_dpop_auth {

using namespace vostrel_auth;
using Kind = FederatedDpopAuthError::Kind;

namespace {

// Leaves the dpop member empty, so a Kind::Dpop failure is built by hand where the DpopError is at
// hand; map_federated_dpop_error passes that detail on only when it is present.
std::unexpected<FederatedDpopAuthError> fail(Kind kind, std::string cause = {}, bool unavailable = false) {
  return std::unexpected(FederatedDpopAuthError{kind, std::nullopt, std::move(cause), unavailable});
}

// Well-formed UTF-8 without control characters (C0, DEL, C1): what a name from a peer's token
// must be before it reaches the database.
bool clean_text(std::string_view text) {
  // A decoded length of 0 marks malformed input, so the loop never stalls on it. The bytes C3 A9
  // decode to U+00E9 and advance by 2; C2 85 decode to U+0085 and are refused. Empty text passes,
  // which is why callers pair this with a validator.
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const std::size_t length = vostrel_common::utf8::decode(text, pos, cp);
    if (length == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    pos += length;
  }
  return true;
}

dpop::TimePoint now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

}  // namespace

std::string FederatedDpopAuthError::text() const {
  switch (kind) {
    case Kind::Dpop: return dpop ? dpop->text() : std::string();
    case Kind::FederatedServer: return "federated server: " + cause;
    case Kind::UserRepo: return "user repository: " + cause;
    case Kind::UnknownUser: return "unknown user";
    case Kind::UntrustedIssuer: return "untrusted issuer";
    case Kind::MissingDefaultRole: return "federated server has no default role";
  }
  return cause;
}

boost::asio::awaitable<std::expected<DpopValidationContext, FederatedDpopAuthError>> load_dpop_validation_context(
    PoolPtr pool, vostrel_config::Auth auth, std::string access_token) {
  // The issuer is read before any key has been chosen, so here it is only a claim that selects
  // where the keys come from; the later check against those keys must still succeed.
  auto iss = dpop::peek_dpop_access_token_issuer(access_token);
  if (!iss) co_return std::unexpected(FederatedDpopAuthError{Kind::Dpop, iss.error(), {}, false});
  if (issuers_match(auth.server_domain, *iss)) co_return LocalContext{};
  // An issuer no peer could be registered under is nobody's, and is not looked up.
  if (!clean_text(*iss) || !vostrel_models::federation::validate_federated_server_domain(*iss).empty())
    co_return fail(Kind::UntrustedIssuer);
  std::string issuer = vostrel_models::federation::normalize_federated_server_domain(*iss);
  auto row = co_await federated_server::get_federated_server_with_jwks_by_domain(pool, issuer);
  if (!row) co_return fail(Kind::FederatedServer, row.error().text(), row.error().unavailable);
  // An unknown domain and a known peer in another state, such as pending or suspended, get the
  // same answer. The empty-row test must come first, since the second operand dereferences the
  // row.
  if (!*row || (*row)->detail.inbound.state != vostrel_models::federation::FederatedServerInboundState::Federated)
    co_return fail(Kind::UntrustedIssuer);
  if (!(*row)->detail.default_role) co_return fail(Kind::MissingDefaultRole);
  std::vector<std::string> unusable;
  auto keys = federated_server::jwks_from_value((*row)->jwks_json, &unusable);
  // The unavailable flag stays false here: a stored key set that cannot be read is refused like a
  // bad token, not reported as a temporary outage.
  if (!keys) co_return fail(Kind::FederatedServer, keys.error().text());
  co_return FederatedContext{std::move(issuer), std::move(*keys), *(*row)->detail.default_role, std::move(unusable)};
}

dpop::DpopResult<dpop::DpopAccessTokenClaims> validate_dpop_with_context(
    const vostrel_config::Auth& auth, const DpopValidationContext& context, std::string_view method,
    std::string_view uri, std::string_view access_token, std::string_view proof, dpop::ReplaySet* replay_set) {
  if (std::holds_alternative<LocalContext>(context)) {
    auto key = dpop::decoding_key_from_config(auth);
    if (!key) return std::unexpected(key.error());
    dpop::DpopCheckContext ctx{*key, auth.server_domain, std::nullopt, replay_set, now()};
    return dpop::validate_dpop_access_token_matches_request(ctx, method, uri, access_token, proof);
  }
  const auto& fed = std::get<FederatedContext>(context);
  if (fed.keys.empty()) return std::unexpected(dpop::DpopError{dpop::DpopErrorKind::NoMatchingKey, {}});
  // The check context holds a single key, so the first one fills that place, while the whole set
  // is handed over separately below.
  auto first = jose::Key::from_jwk(fed.keys.front());
  if (!first) return std::unexpected(dpop::DpopError{dpop::DpopErrorKind::Jwt, first.error().text()});
  dpop::DpopCheckContext ctx{*first, fed.issuer, std::nullopt, replay_set, now()};
  return dpop::validate_dpop_access_token_with_jwks(ctx, fed.keys, fed.issuer, method, uri, access_token, proof);
}

boost::asio::awaitable<std::expected<User, FederatedDpopAuthError>> resolve_dpop_user(
    PoolPtr pool, DpopValidationContext context, dpop::DpopAccessTokenClaims claims) {
  if (std::holds_alternative<LocalContext>(context)) {
    // A local user must already exist; this branch creates nothing. The outer result tells of a
    // failed query, the inner optional of a missing user.
    auto user = co_await user::get_user_by_username(pool, claims.username, claims.iss);
    if (!user) co_return fail(Kind::UserRepo, user.error().chain("user lookup").report(), user.error().unavailable);
    if (!*user) co_return fail(Kind::UnknownUser);
    co_return std::move(**user);
  }
  const auto& fed = std::get<FederatedContext>(context);
  // The peer's users live under the lower-cased domain the look-up used, so one peer user never
  // becomes two accounts, and only names a user reference can carry are provisioned.
  vostrel_models::identity::UserRef ref{claims.username, fed.issuer};
  if (!ref.validate().empty() || !clean_text(claims.username)) co_return fail(Kind::UnknownUser);
  auto user = co_await user::ensure_foreign_user(pool, claims.username, fed.issuer, fed.default_role);
  if (!user)
    co_return fail(Kind::UserRepo, user.error().chain("provision federated user").report(), user.error().unavailable);
  co_return std::move(*user);
}

streaming_auth::StreamingAuthError map_federated_dpop_error(const FederatedDpopAuthError& e) {
  using S = streaming_auth::StreamingAuthError;
  if (e.kind == Kind::Dpop && e.dpop) return S{S::Kind::InvalidDpop, std::nullopt, e.dpop};
  if (e.unavailable) return S{S::Kind::Unavailable, std::nullopt, std::nullopt, e.text()};
  // Untrusted issuer, unknown user, missing default role and lasting repository errors all end as
  // NoMatchingKey, so the client cannot tell them apart.
  return S{S::Kind::InvalidDpop, std::nullopt, dpop::DpopError{dpop::DpopErrorKind::NoMatchingKey, {}}};
}

boost::asio::awaitable<std::expected<User, streaming_auth::StreamingAuthError>> resolve_streaming_authenticate_request(
    PoolPtr pool, vostrel_config::Auth auth, std::optional<streaming_auth::StreamingCredential> credential,
    std::string session_uri, dpop::SharedReplaySet* replay) {
  using S = streaming_auth::StreamingAuthError;
  if (!credential) co_return std::unexpected(S{S::Kind::MissingCredential, std::nullopt, std::nullopt});

  if (auto* bearer = std::get_if<streaming_auth::BearerCredential>(&*credential)) {
    auto claims = jwt_service::decode_bearer_token(auth, bearer->token);
    if (!claims) co_return std::unexpected(S{S::Kind::InvalidBearer, claims.error(), std::nullopt});
    auto user = co_await user::get_user_by_username(pool, claims->username, claims->iss);
    // Each repository error on the bearer path becomes Unavailable, whereas the DPoP path first
    // consults the error's unavailable flag.
    if (!user) {
      co_return std::unexpected(
          S{S::Kind::Unavailable, std::nullopt, std::nullopt, user.error().chain("look up user").report()});
    }
    if (!*user)
      co_return std::unexpected(S{S::Kind::InvalidBearer, jose::JwtError{jose::JwtErrorKind::InvalidToken, {}}, std::nullopt});
    co_return std::move(**user);
  }

  const auto& cred = std::get<streaming_auth::DpopCredential>(*credential);
  auto context = co_await load_dpop_validation_context(pool, auth, cred.access_token);
  if (!context) co_return std::unexpected(map_federated_dpop_error(context.error()));
  // Declared outside the branches so that the claims outlive the lock, which ends with its block.
  dpop::DpopResult<dpop::DpopAccessTokenClaims> claims;
  if (replay) {
    // Held only for the synchronous check, never across a wait for the database.
    std::lock_guard lock(replay->mutex);
    claims = validate_dpop_with_context(auth, *context, "CONNECT", session_uri, cred.access_token, cred.proof,
                                        &replay->set);
  } else {
    claims = validate_dpop_with_context(auth, *context, "CONNECT", session_uri, cred.access_token, cred.proof,
                                        nullptr);
  }
  if (!claims) co_return std::unexpected(S{S::Kind::InvalidDpop, std::nullopt, claims.error()});
  // Comes after the proof check because it may insert a peer's user; a token that failed must not
  // create an account.
  auto user = co_await resolve_dpop_user(pool, std::move(*context), std::move(*claims));
  if (!user) co_return std::unexpected(map_federated_dpop_error(user.error()));
  co_return std::move(*user);
}

}  // namespace vostrel_db::federated_dpop_auth
