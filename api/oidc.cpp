/*
 * Answers the two discovery requests through which others learn how to verify this server's
 * tokens: the provider configuration, and the key set it points to. The configuration is derived
 * from each request's origin, while the key set is built from the shared signing keys and kept per
 * thread until those change. Both bodies go through to_json, driven by field tables that also
 * describe their schemas.
 */
#include "api/oidc.hpp"

#include "api/auth_middleware.hpp"
#include "api/reply.hpp"
#include "auth/signing_keys.hpp"
#include "models/json_body.hpp"

namespace vostrel_api::oidc {

namespace jb = vostrel_models::json_body;

namespace {

// Each table pairs a JSON name with a member and serves both register_schema and to_json, so a
// field added here appears in the schema and the answer alike.
constexpr auto kConfigurationFields =
    std::tuple{jb::field("issuer", &OpenIdConfigurationResponse::issuer),
               jb::field("authorization_endpoint", &OpenIdConfigurationResponse::authorization_endpoint),
               jb::field("jwks_uri", &OpenIdConfigurationResponse::jwks_uri),
               jb::field("response_types_supported", &OpenIdConfigurationResponse::response_types_supported),
               jb::field("subject_types_supported", &OpenIdConfigurationResponse::subject_types_supported),
               jb::field("id_token_signing_alg_values_supported",
                         &OpenIdConfigurationResponse::id_token_signing_alg_values_supported)};
constexpr auto kKeyFields =
    std::tuple{jb::field("kty", &JwkPublicKey::kty), jb::field("crv", &JwkPublicKey::crv),
               jb::field("x", &JwkPublicKey::x),     jb::field("y", &JwkPublicKey::y),
               jb::field("kid", &JwkPublicKey::kid), jb::field("use", &JwkPublicKey::use),
               jb::field("alg", &JwkPublicKey::alg)};
constexpr auto kKeySetFields = std::tuple{jb::field("keys", &JwksResponse::keys)};

}  // namespace

const std::vector<group::Route<OidcApi>>& OidcApi::routes() {
  // Built on the first call and then shared. The closing false is `secured`: it keeps the security
  // scheme out of the description, while add_routes reads only the method, path and handler.
  static const std::vector<group::Route<OidcApi>> table = {
      {{"openid_configuration", "get", "/.well-known/openid-configuration", std::nullopt,
        group::body<OpenIdConfigurationResponse>(), "OpenID Provider configuration.",
        "Unauthenticated. Returns OIDC Discovery metadata for federation and JWT verification.", false},
       &OidcApi::openid_configuration},
      {{"jwks", "get", "/.well-known/jwks.json", std::nullopt, group::body<JwksResponse>(),
        "JSON Web Key Set.", "Unauthenticated. Returns public signing keys for JWTs issued by this server.",
        false},
       &OidcApi::jwks},
  };
  return table;
}

void OpenIdConfigurationResponse::register_schema(vostrel_models::openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_api::api::oidc::OpenIdConfigurationResponse",
                             kConfigurationFields);
}
boost::json::value to_json(const OpenIdConfigurationResponse& body) {
  return jb::write_object(body, kConfigurationFields);
}

void JwkPublicKey::register_schema(vostrel_models::openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_api::api::oidc::JwkPublicKey", kKeyFields);
}
boost::json::value to_json(const JwkPublicKey& body) { return jb::write_object(body, kKeyFields); }

void JwksResponse::register_schema(vostrel_models::openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_api::api::oidc::JwksResponse", kKeySetFields);
}
boost::json::value to_json(const JwksResponse& body) { return jb::write_object(body, kKeySetFields); }

// The origin must come without a trailing slash, since each appended path starts with one. The
// origin itself is the issuer, and the key set's path must stay equal to that of the jwks route
// above.
OpenIdConfigurationResponse openid_configuration_for(std::string_view origin) {
  const std::string base(origin);
  return OpenIdConfigurationResponse{base,     base + "/auth/dpop", base + "/.well-known/jwks.json",
                                     {"code"}, {"public"},          {"ES256"}};
}

// Gives none for a key without an id, of another type than EC or lacking a coordinate. Only x, y
// and kid are copied from the source key, so no private member it may hold can reach the published
// set.
std::optional<JwkPublicKey> jwk_to_public_key(const vostrel_auth::jose::Jwk& jwk) {
  if (!jwk.kid) return std::nullopt;
  if (jwk.kty != "EC" || !jwk.x || !jwk.y) return std::nullopt;
  // The key's own curve, use and algorithm members are not read: every key here is ES256.
  return JwkPublicKey{"EC", "P-256", *jwk.x, *jwk.y, *jwk.kid, "sig", "ES256"};
}

OidcApi::OidcApi(vostrel_config::VostrelConfig config) : config_(std::move(config)) {}

// Built anew per request: the same server answers under every name it is reached by.
OidcApi::Answer OidcApi::openid_configuration(Self api, http::Request request) {
  co_return reply::json(
      to_json(openid_configuration_for(auth_middleware::request_origin(request, api->config()))));
}

// Not a coroutine: the answer needs no wait, and a frame of its own would hold the whole request.
OidcApi::Answer OidcApi::jwks(Self api, http::Request) {
  auto keys = vostrel_auth::signing_keys::shared_jwks(api->config().auth);
  // A failure is answered before the cached document is touched, so nothing of it is kept and the
  // next request asks for the keys again.
  if (!keys)
    return rest::ready(
        std::unexpected(reply::internal_error(kTarget, "jwks export failed", keys.error().text())));
  // The document changes only with the key set: built once per set on each thread, then copied.
  thread_local std::shared_ptr<const std::vector<vostrel_auth::jose::Jwk>> built_for;
  thread_local http::Response answer;
  const auto& shared = **keys;
  // Compares the pointers, not the keys. Because built_for owns a reference, the old set stays
  // alive and its address cannot be reused by a new one, which would make a stale answer look
  // current.
  if (built_for != shared) {
    JwksResponse body;
    for (const auto& jwk : *shared) {
      // Keys that cannot be published are left out without failing the answer.
      if (auto key = jwk_to_public_key(jwk)) body.keys.push_back(std::move(*key));
    }
    answer = reply::json(to_json(body));
    // Set only once the answer is complete: if building throws, the next request on this thread
    // builds again.
    built_for = shared;
  }
  return rest::ready(answer);
}

}  // namespace vostrel_api::oidc
