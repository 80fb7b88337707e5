#pragma once
// The server's ES256 signing keys: parsed from the `auth` configuration, cached process-wide
// per key configuration together with their published JSON Web Keys (built once when the keys
// load), and tried for verification in the order the token's `kid` suggests. Every function is synchronous;
// the cache is guarded by one lock and callers receive their own copies (shared_jwks: the thread's share of
// the cached keys).

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/jose.hpp"
#include "config/vostrel_config.hpp"

namespace vostrel_auth::signing_keys {

struct SigningKeysError {
  enum class Kind { AuthConfig, InvalidKey, NoMatchingKey, Jwt };
  Kind kind;
  std::optional<vostrel_config::AuthConfigError> auth_config;  // AuthConfig
  std::string kid;                                             // InvalidKey
  std::optional<jose::JwtError> source;                        // InvalidKey, Jwt

  // "auth config: ...", "invalid signing key \"k1\": ...", "token could not be verified with any
  // configured signing key", "JWT error: ...".
  std::string text() const;
};

template <class T>
using KeysResult = std::expected<T, SigningKeysError>;

struct ParsedSigningKeys {
  std::string active_key_id;
  std::map<std::string, jose::Key> signing_keys;
  std::map<std::string, jose::Key> verification_keys;
};

// Parses every key without touching the cache (the start-up check).
KeysResult<void> validate_config(const vostrel_config::Auth& auth);
KeysResult<ParsedSigningKeys> parse_signing_keys(const vostrel_config::Auth& auth);
// The cached set, parsed again only when the active id or any key id or material changed.
KeysResult<ParsedSigningKeys> parsed_keys(const vostrel_config::Auth& auth);
KeysResult<std::pair<std::string, jose::Key>> active_encoding_key(const vostrel_config::Auth& auth);
KeysResult<jose::Key> decoding_key_for_kid(const vostrel_config::Auth& auth, std::string_view kid);
// Verifies with the key the token's header names by `kid` first, then with the other configured
// keys (at most eight checks in all), and checks the registered claims of the first key that
// verifies; returns the verified payload JSON text. NoMatchingKey when no key is configured.
KeysResult<std::string> decode_with_any_key(const vostrel_config::Auth& auth, std::string_view token,
                                            const jose::ClaimRules& rules, std::int64_t now);
// The same, with the payload parsed (once per token and thread while the token is remembered);
// shared with the memo, so that a token seen again costs no copy.
struct VerifiedPayload {
  std::string json;
  jose::ClaimReader claims;
};
KeysResult<std::shared_ptr<const VerifiedPayload>> decode_verified(const vostrel_config::Auth& auth, std::string_view token,
                                            const jose::ClaimRules& rules, std::int64_t now);
KeysResult<jose::Key> secret_key_from_pem(std::string_view kid, std::string_view pem);
// The published key: kid, use "sig", alg "ES256", kty "EC", crv "P-256", x and y.
KeysResult<jose::Jwk> jwk_from_pem(std::string_view kid, std::string_view pem);
// One published key per configured key, in ascending byte order of key id.
KeysResult<std::vector<jose::Jwk>> jwks(const vostrel_config::Auth& auth);
// The same keys shared with the cache instead of copied: the same pointer for as long as the key
// configuration stays the same, so that what is built from them can be kept until it changes.
// The share is the calling thread's, lent until the thread next asks for another configuration.
KeysResult<const std::shared_ptr<const std::vector<jose::Jwk>>*> shared_jwks(
    const vostrel_config::Auth& auth);

// The cache-key digest: SHA-256 over each key id followed by its material, ids ascending; hex.
std::string key_configuration_digest(const vostrel_config::Auth& auth);

}  // namespace vostrel_auth::signing_keys
