#pragma once
// The discovery group under /.well-known (tag "Oidc"): the provider configuration, which names
// the token endpoint and the key set as the asking client addresses this server, and the public
// halves of the configured signing keys. Neither needs a token nor reads the database.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/group.hpp"
#include "auth/jose.hpp"
#include "config/vostrel_config.hpp"
#include "models/json_fwd.hpp"
#include "net/openapi/document.hpp"

namespace vostrel_api::oidc {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kTarget = "vostrel_api::api::oidc";

// Written only; the origin-derived members are built per request.
struct OpenIdConfigurationResponse {
  std::string issuer;
  std::string authorization_endpoint;
  std::string jwks_uri;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> subject_types_supported;
  std::vector<std::string> id_token_signing_alg_values_supported;

  static constexpr std::string_view schema_name = "OpenIdConfigurationResponse";
  static void register_schema(vostrel_models::openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const OpenIdConfigurationResponse& body);

// One published verification key. Written only.
struct JwkPublicKey {
  std::string kty;
  std::string crv;
  std::string x;
  std::string y;
  std::string kid;
  std::string use;
  std::string alg;

  static constexpr std::string_view schema_name = "JwkPublicKey";
  static void register_schema(vostrel_models::openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const JwkPublicKey& body);

struct JwksResponse {
  std::vector<JwkPublicKey> keys;

  static constexpr std::string_view schema_name = "JwksResponse";
  static void register_schema(vostrel_models::openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const JwksResponse& body);

// The configuration document for `origin` (scheme and authority, no trailing slash).
OpenIdConfigurationResponse openid_configuration_for(std::string_view origin);

// None for a key without a key id or without elliptic-curve parameters; otherwise the key's x, y
// and kid with the fixed kty "EC", crv "P-256", use "sig" and alg "ES256".
std::optional<JwkPublicKey> jwk_to_public_key(const vostrel_auth::jose::Jwk& jwk);

class OidcApi final : public group::TableGroup<OidcApi> {
 public:
  explicit OidcApi(vostrel_config::VostrelConfig config);

  static constexpr std::string_view tag = "Oidc";
  static const std::vector<group::Route<OidcApi>>& routes();

  const vostrel_config::VostrelConfig& config() const { return config_; }

  static Answer openid_configuration(Self api, http::Request request);
  // 500 (logged "jwks export failed: ...") when the key configuration does not read.
  static Answer jwks(Self api, http::Request request);

 private:
  vostrel_config::VostrelConfig config_;
};

}  // namespace vostrel_api::oidc
