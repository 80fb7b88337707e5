#include "common/text.hpp"
#include "auth/signing_keys.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <algorithm>

namespace vostrel_auth::signing_keys {

namespace {

std::unexpected<SigningKeysError> invalid_key(std::string_view kid, jose::JwtError source) {
  return std::unexpected(SigningKeysError{SigningKeysError::Kind::InvalidKey, std::nullopt, std::string(kid),
                                          std::move(source)});
}

std::unexpected<SigningKeysError> auth_config_error(vostrel_config::AuthConfigError e) {
  return std::unexpected(SigningKeysError{SigningKeysError::Kind::AuthConfig, std::move(e), {}, std::nullopt});
}

// Private key material made on the way is wiped before its memory goes back to the allocator.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// What one key configuration gives, built once when it loads: the parsed keys and the
// published key set.
struct Loaded {
  ParsedSigningKeys keys;
  std::vector<jose::Jwk> jwks;
  std::uint64_t generation = 0;  // tells key sets apart for the verified-token memo
};

std::atomic<std::uint64_t> g_generation{0};

struct Cache {
  std::mutex mutex;
  std::optional<std::pair<std::string, std::string>> key;  // active id, configuration digest
  std::shared_ptr<const Loaded> loaded;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::string SigningKeysError::text() const {
  switch (kind) {
    case Kind::AuthConfig: return "auth config: " + (auth_config ? auth_config->display() : std::string());
    case Kind::InvalidKey:
      return "invalid signing key " + vostrel_config::quoted(kid) + ": " + (source ? source->text() : std::string());
    case Kind::NoMatchingKey: return "token could not be verified with any configured signing key";
    case Kind::Jwt: return "JWT error: " + (source ? source->text() : std::string());
  }
  return {};
}

KeysResult<jose::Key> secret_key_from_pem(std::string_view kid, std::string_view pem) {
  // The reader takes PKCS#8 first and SEC1 ("EC PRIVATE KEY") as well, P-256 only.
  auto key = jose::Key::from_private_pem(pem);
  if (!key) return invalid_key(kid, key.error());
  return std::move(*key);
}

KeysResult<ParsedSigningKeys> parse_signing_keys(const vostrel_config::Auth& auth) {
  if (auto e = auth.validate_signing_keys()) return auth_config_error(*e);
  ParsedSigningKeys parsed;
  for (const auto& [kid, material] : auth.jwt_signing_keys) {
    auto secret = secret_key_from_pem(kid, material);
    if (!secret) return std::unexpected(secret.error());
    // Signing goes through a re-encoded PKCS#8 document so both accepted forms end up alike.
    Wiped pkcs8{secret->private_pkcs8_pem()};
    auto signing = jose::Key::from_private_pem(pkcs8.text);
    if (!signing) return invalid_key(kid, signing.error());
    auto verification = jose::Key::from_public_pem(secret->public_spki_pem());
    if (!verification) return invalid_key(kid, verification.error());
    parsed.signing_keys.emplace(kid, std::move(*signing));
    parsed.verification_keys.emplace(kid, std::move(*verification));
  }
  parsed.active_key_id = auth.active_signing_key_id;
  return parsed;
}

KeysResult<void> validate_config(const vostrel_config::Auth& auth) {
  auto parsed = parse_signing_keys(auth);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::string key_configuration_digest(const vostrel_config::Auth& auth) {
  // std::map iterates in ascending byte order of its keys already.
  std::string input;
  for (const auto& [kid, material] : auth.jwt_signing_keys) {
    input += kid;
    input += material;
  }
  std::string digest = jose::sha256(input);
  OPENSSL_cleanse(input.data(), input.size());
  return vostrel_common::hex_lower(digest);
}

namespace {

// Per thread, the configuration the last lookup was for and what it gave. Every request asks for
// the keys: comparing the configuration's text costs less than its digest and the shared lock.
// Callers borrow the thread's share instead of copying it: a copy would count on the one block
// every worker shares, whose cache line then moves between their CPUs on every request.
struct LastLoaded {
  std::string active_key_id;
  std::map<std::string, std::string> material;
  std::shared_ptr<const Loaded> loaded;
  std::shared_ptr<const std::vector<jose::Jwk>> jwks;  // a share of `loaded`'s key set

  bool matches(const vostrel_config::Auth& auth) const {
    return loaded && active_key_id == auth.active_signing_key_id && material == auth.jwt_signing_keys;
  }
  void keep(const vostrel_config::Auth& auth, std::shared_ptr<const Loaded> value) {
    wipe();
    active_key_id = auth.active_signing_key_id;
    material = auth.jwt_signing_keys;
    loaded = std::move(value);
    jwks = std::shared_ptr<const std::vector<jose::Jwk>>(loaded, &loaded->jwks);
  }
  void wipe() {
    for (auto& [kid, pem] : material) OPENSSL_cleanse(pem.data(), pem.size());
  }
  ~LastLoaded() { wipe(); }
};

KeysResult<std::shared_ptr<const Loaded>> shared_loaded_keys(const vostrel_config::Auth& auth) {
  std::pair<std::string, std::string> key{auth.active_signing_key_id, key_configuration_digest(auth)};
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (c.key && *c.key == key) return c.loaded;
  }
  auto parsed = parse_signing_keys(auth);
  if (!parsed) return std::unexpected(parsed.error());
  auto loaded = std::make_shared<Loaded>();
  for (const auto& [kid, material] : auth.jwt_signing_keys) {
    auto jwk = jwk_from_pem(kid, material);
    if (!jwk) return std::unexpected(jwk.error());
    loaded->jwks.push_back(std::move(*jwk));
  }
  loaded->keys = std::move(*parsed);
  loaded->generation = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  std::lock_guard lock(c.mutex);
  c.key = std::move(key);
  c.loaded = loaded;
  return loaded;
}

// The thread's keys for `auth`, valid until the thread asks again for another configuration.
KeysResult<const LastLoaded*> loaded_keys(const vostrel_config::Auth& auth) {
  thread_local LastLoaded last;
  if (last.matches(auth)) return &last;
  auto loaded = shared_loaded_keys(auth);
  if (!loaded) return std::unexpected(loaded.error());
  last.keep(auth, std::move(*loaded));
  return &last;
}

std::unexpected<SigningKeysError> no_matching_key() {
  return std::unexpected(SigningKeysError{SigningKeysError::Kind::NoMatchingKey, std::nullopt, {}, std::nullopt});
}

// A token is checked against this many configured keys at most, however many there are.
constexpr std::size_t kMaxKeysTried = 8;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return vostrel_common::hash_ends(text); }
};

// Payloads of tokens whose signature checked out, by the token's exact text, per thread: a client
// sends the same bearer token with every request, and an ES256 check costs tens of microseconds.
// Only the signature is remembered; the claims are checked on every use. Bound to one key set.
struct VerifiedTokens {
  static constexpr std::size_t kMaxTokens = 1024;

  const std::shared_ptr<const VerifiedPayload>* find(std::uint64_t key_set, std::string_view token) {
    if (key_set != generation) return nullptr;
    auto it = payloads.find(token);
    return it == payloads.end() ? nullptr : &it->second;
  }
  void remember(std::uint64_t key_set, std::string_view token, std::shared_ptr<const VerifiedPayload> payload) {
    if (key_set != generation || payloads.size() >= kMaxTokens) {
      payloads.clear();
      generation = key_set;
    }
    payloads.emplace(std::string(token), std::move(payload));
  }

  std::uint64_t generation = 0;
  std::unordered_map<std::string, std::shared_ptr<const VerifiedPayload>, TextHash, std::equal_to<>> payloads;
};

VerifiedTokens& verified_tokens() {
  thread_local VerifiedTokens memo;
  return memo;
}

}  // namespace

KeysResult<ParsedSigningKeys> parsed_keys(const vostrel_config::Auth& auth) {
  auto loaded = loaded_keys(auth);
  if (!loaded) return std::unexpected(loaded.error());
  return (*loaded)->loaded->keys;
}

KeysResult<std::pair<std::string, jose::Key>> active_encoding_key(const vostrel_config::Auth& auth) {
  auto loaded = loaded_keys(auth);
  if (!loaded) return std::unexpected(loaded.error());
  const auto& keys = (*loaded)->loaded->keys;
  return std::pair{keys.active_key_id, keys.signing_keys.at(keys.active_key_id)};
}

KeysResult<jose::Key> decoding_key_for_kid(const vostrel_config::Auth& auth, std::string_view kid) {
  auto loaded = loaded_keys(auth);
  if (!loaded) return std::unexpected(loaded.error());
  const auto& keys = (*loaded)->loaded->keys.verification_keys;
  auto it = keys.find(std::string(kid));
  if (it == keys.end()) return no_matching_key();
  return it->second;
}

KeysResult<std::string> decode_with_any_key(const vostrel_config::Auth& auth, std::string_view token,
                                            const jose::ClaimRules& rules, std::int64_t now) {
  auto verified = decode_verified(auth, token, rules, now);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return (*verified)->json;
}

KeysResult<std::shared_ptr<const VerifiedPayload>> decode_verified(const vostrel_config::Auth& auth, std::string_view token,
                                            const jose::ClaimRules& rules, std::int64_t now) {
  auto loaded = loaded_keys(auth);
  if (!loaded) return std::unexpected(loaded.error());
  const std::uint64_t key_set = (*loaded)->loaded->generation;
  if (const auto* payload = verified_tokens().find(key_set, token)) {
    auto ok = jose::check_claims((*payload)->claims, rules, now);
    if (!ok) return std::unexpected(SigningKeysError{SigningKeysError::Kind::Jwt, std::nullopt, {}, ok.error()});
    return *payload;
  }
  const auto& keys = (*loaded)->loaded->keys.verification_keys;
  auto kid = jose::header_kid(token);
  if (!kid) return std::unexpected(SigningKeysError{SigningKeysError::Kind::Jwt, std::nullopt, {}, kid.error()});
  // The key the token names first; then the others, so that a key renamed or no longer active,
  // with its material still configured, keeps its tokens valid. At most kMaxKeysTried checks.
  const auto named = *kid ? keys.find(**kid) : keys.end();
  std::vector<const jose::Key*> order;
  order.reserve(std::min(keys.size(), kMaxKeysTried));
  if (named != keys.end()) order.push_back(&named->second);
  for (auto it = keys.begin(); it != keys.end() && order.size() < kMaxKeysTried; ++it) {
    if (it != named) order.push_back(&it->second);
  }
  std::optional<jose::JwtError> last;
  for (const jose::Key* key : order) {
    auto decoded = jose::verify_es256(token, *key);
    if (!decoded) {
      last = decoded.error();
      continue;
    }
    auto claims = jose::ClaimReader::parse(decoded->payload_json);
    if (!claims) {
      last = claims.error();
      continue;
    }
    auto payload = std::make_shared<const VerifiedPayload>(
        VerifiedPayload{std::move(decoded->payload_json), std::move(*claims)});
    verified_tokens().remember(key_set, token, payload);
    auto ok = jose::check_claims(payload->claims, rules, now);
    if (ok) return payload;
    last = ok.error();
    break;  // the signature was good; another key cannot make the claims valid
  }
  if (!last) return no_matching_key();
  return std::unexpected(SigningKeysError{SigningKeysError::Kind::Jwt, std::nullopt, {}, std::move(last)});
}

KeysResult<jose::Jwk> jwk_from_pem(std::string_view kid, std::string_view pem) {
  auto secret = secret_key_from_pem(kid, pem);
  if (!secret) return std::unexpected(secret.error());
  jose::Jwk jwk = secret->public_jwk();
  if (!jwk.x || !jwk.y) return invalid_key(kid, {jose::JwtErrorKind::InvalidKeyFormat, "public point at infinity"});
  jwk.kid = std::string(kid);
  jwk.use = "sig";
  jwk.alg = "ES256";
  return jwk;
}

KeysResult<const std::shared_ptr<const std::vector<jose::Jwk>>*> shared_jwks(
    const vostrel_config::Auth& auth) {
  auto loaded = loaded_keys(auth);
  if (!loaded) return std::unexpected(loaded.error());
  return &(*loaded)->jwks;
}

KeysResult<std::vector<jose::Jwk>> jwks(const vostrel_config::Auth& auth) {
  auto loaded = loaded_keys(auth);
  if (!loaded) return std::unexpected(loaded.error());
  return (*loaded)->loaded->jwks;
}

}  // namespace vostrel_auth::signing_keys
