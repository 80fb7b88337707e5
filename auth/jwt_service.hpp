#pragma once
// One-hour ES256 bearer access tokens: issue and verification. Stateless.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "auth/jose.hpp"
#include "auth/signing_keys.hpp"
#include "config/vostrel_config.hpp"

namespace vostrel_auth::jwt_service {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

struct Claims {
  std::string sub;  // "username@home_server"
  std::string iss;
  std::string username;
  std::string token_use;  // "bearer"
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  friend bool operator==(const Claims&, const Claims&) = default;
};

// Signs a token for the user (username, home server) valid for 3600 s from `issued_at`.
jose::JwtResult<std::pair<std::string, Claims>> encode_bearer_token(const vostrel_config::Auth& auth,
                                                                    TimePoint issued_at,
                                                                    std::string_view username,
                                                                    std::string_view home_server);
// Verifies with every configured key: ES256, exp with 60 s leeway, iss equal to server_domain,
// token_use "bearer". `now` defaults to the current time.
jose::JwtResult<Claims> decode_bearer_token(const vostrel_config::Auth& auth, std::string_view token);
jose::JwtResult<Claims> decode_bearer_token(const vostrel_config::Auth& auth, std::string_view token,
                                            std::int64_t now);
// exp as an instant.
TimePoint expires_on_from_claims(const Claims& claims);
jose::JwtError map_signing_error(const signing_keys::SigningKeysError& e);

}  // namespace vostrel_auth::jwt_service
