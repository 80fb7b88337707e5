#include "common/text.hpp"
#include "auth/federation_jwt.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "auth/dpop.hpp"
#include "auth/signing_keys.hpp"

namespace vostrel_auth::federation_jwt {

namespace json = boost::json;

namespace {

constexpr std::int64_t kLifetimeSeconds = 300;

std::unexpected<FederationJwtError> fail(FederationJwtError::Kind kind, std::string detail = {}) {
  return std::unexpected(FederationJwtError{kind, std::move(detail)});
}

jose::JwtResult<ServerClaims> read_claims(std::string_view payload) {
  auto reader = jose::ClaimReader::parse(payload);
  if (!reader) return std::unexpected(reader.error());
  ServerClaims c;
  if (auto ok = reader->strings({{"sub", &c.sub}, {"iss", &c.iss}, {"token_use", &c.token_use}}); !ok)
    return std::unexpected(ok.error());
  if (auto ok = reader->int64s({{"exp", &c.exp}, {"iat", &c.iat}}); !ok) return std::unexpected(ok.error());
  return c;
}

}  // namespace

std::string FederationJwtError::text() const {
  switch (kind) {
    case Kind::SigningKeys: return "signing keys: " + detail;
    case Kind::Jwt: return "jwt: " + detail;
    case Kind::InvalidTokenUse: return "invalid token_use";
    case Kind::IssuerMismatch: return "issuer mismatch";
    case Kind::NoMatchingKey: return "no matching verification key";
  }
  return detail;
}

FederationResult<std::pair<std::string, ServerClaims>> encode_server_token(const vostrel_config::Auth& auth,
                                                                           TimePoint now) {
  auto key = signing_keys::active_encoding_key(auth);
  if (!key) return fail(FederationJwtError::Kind::SigningKeys, key.error().text());
  ServerClaims c;
  c.sub = auth.server_domain;
  c.iss = auth.server_domain;
  c.token_use = "server";
  c.iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  c.exp = c.iat + kLifetimeSeconds;
  auto s = [](std::string_view v) { return json::serialize(json::string(v)); };
  std::string header = "{\"typ\":\"JWT\",\"alg\":\"ES256\",\"kid\":" + s(key->first) + "}";
  std::string payload = "{\"sub\":" + s(c.sub) + ",\"iss\":" + s(c.iss) + ",\"token_use\":\"server\",\"exp\":" +
                        std::to_string(c.exp) + ",\"iat\":" + std::to_string(c.iat) + "}";
  auto token = jose::sign_es256(header, payload, key->second);
  if (!token) return fail(FederationJwtError::Kind::Jwt, token.error().text());
  return std::pair{std::move(*token), std::move(c)};
}

FederationResult<std::vector<jose::Key>> decoding_keys_from_jwks(const std::vector<jose::Jwk>& jwks) {
  if (jwks.empty()) return fail(FederationJwtError::Kind::NoMatchingKey);
  std::vector<jose::Key> keys;
  for (const auto& jwk : jwks) {
    auto key = jose::Key::from_jwk(jwk);
    if (!key) return fail(FederationJwtError::Kind::Jwt, key.error().text());
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::optional<std::string> unusable_peer_key(const jose::Jwk& jwk) {
  if (jwk.kty != "EC" || jwk.crv != "P-256")
    return "a " + jwk.kty + (jwk.crv ? " " + *jwk.crv : std::string()) + " key cannot verify ES256";
  if (auto key = jose::Key::from_jwk(jwk); !key) return key.error().text();
  return std::nullopt;
}

FederationResult<ServerClaims> decode_server_token_with_jwks(const std::vector<jose::Jwk>& jwks,
                                                             std::string_view token,
                                                             std::string_view expected_issuer, std::int64_t now) {
  auto keys = decoding_keys_from_jwks(jwks);
  if (!keys) return std::unexpected(keys.error());
  std::optional<jose::JwtError> last;
  for (const auto& key : *keys) {
    auto decoded = jose::verify_es256(token, key);
    if (!decoded) {
      last = decoded.error();
      continue;
    }
    if (auto ok = jose::check_claims(decoded->payload_json, {}, now); !ok) {
      last = ok.error();
      continue;
    }
    auto claims = read_claims(decoded->payload_json);
    if (!claims) {
      last = claims.error();
      continue;
    }
    if (claims->token_use != "server") return fail(FederationJwtError::Kind::InvalidTokenUse);
    if (!dpop::issuers_match(claims->iss, expected_issuer)) return fail(FederationJwtError::Kind::IssuerMismatch);
    return std::move(*claims);
  }
  return fail(FederationJwtError::Kind::Jwt, last ? last->text() : std::string());
}

FederationResult<ServerClaims> decode_server_token_with_jwks(const std::vector<jose::Jwk>& jwks,
                                                             std::string_view token,
                                                             std::string_view expected_issuer) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return decode_server_token_with_jwks(jwks, token, expected_issuer, now.count());
}

std::string jwks_hash(const std::vector<jose::Jwk>& jwks) {
  std::vector<std::string> kids;
  for (const auto& k : jwks) kids.push_back(k.kid.value_or(""));
  std::sort(kids.begin(), kids.end());
  std::string input;
  for (const auto& kid : kids) input += kid;
  for (const auto& k : jwks) input += jose::jwk_to_json(k);
  std::string digest = jose::sha256(input);
  return vostrel_common::hex_lower(digest);
}

}  // namespace vostrel_auth::federation_jwt
