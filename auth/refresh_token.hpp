#pragma once
// Opaque refresh tokens: 32 random bytes as 43 base64url characters; only their SHA-256 digest
// is ever stored.

#include <string>
#include <string_view>

namespace vostrel_auth::refresh_token {

inline constexpr long long kLifetimeSeconds = 604800;

std::string generate_refresh_token();
// The raw 32-byte digest of the token text.
std::string hash_refresh_token(std::string_view token);

}  // namespace vostrel_auth::refresh_token
