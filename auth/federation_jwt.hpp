#pragma once
// Five-minute server-to-server tokens and the digest of a peer's key set. Stateless.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/jose.hpp"
#include "config/vostrel_config.hpp"

namespace vostrel_auth::federation_jwt {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

struct ServerClaims {
  std::string sub;
  std::string iss;
  std::string token_use;  // "server"
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  friend bool operator==(const ServerClaims&, const ServerClaims&) = default;
};

struct FederationJwtError {
  enum class Kind { SigningKeys, Jwt, InvalidTokenUse, IssuerMismatch, NoMatchingKey };
  Kind kind;
  std::string detail;  // the inner error's text for SigningKeys and Jwt
  // "signing keys: ...", "jwt: ...", "invalid token_use", "issuer mismatch", "no matching verification key".
  std::string text() const;
};

template <class T>
using FederationResult = std::expected<T, FederationJwtError>;

FederationResult<std::pair<std::string, ServerClaims>> encode_server_token(const vostrel_config::Auth& auth,
                                                                           TimePoint now);
// Tries the peer's keys in list order; the first that verifies decides. `now` in Unix seconds.
FederationResult<ServerClaims> decode_server_token_with_jwks(const std::vector<jose::Jwk>& jwks,
                                                             std::string_view token,
                                                             std::string_view expected_issuer, std::int64_t now);
FederationResult<ServerClaims> decode_server_token_with_jwks(const std::vector<jose::Jwk>& jwks,
                                                             std::string_view token,
                                                             std::string_view expected_issuer);
FederationResult<std::vector<jose::Key>> decoding_keys_from_jwks(const std::vector<jose::Jwk>& jwks);
// Why a peer's published key cannot verify ES256 tokens (another key type or curve, or bad
// parameters); none when it can.
std::optional<std::string> unusable_peer_key(const jose::Jwk& jwk);
// 64 lowercase hex digits: SHA-256 over the sorted key ids, then each key's compact JSON in list order.
std::string jwks_hash(const std::vector<jose::Jwk>& jwks);

}  // namespace vostrel_auth::federation_jwt
