#pragma once
// The small JOSE layer of this server: ES256 compact JWS, JSON Web Keys and RFC 7638 thumbprints,
// on OpenSSL 3. Pure functions and value types; safe to use from any thread.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace vostrel_auth::jose {

enum class JwtErrorKind {
  InvalidToken,
  InvalidSignature,
  ExpiredSignature,
  InvalidIssuer,
  InvalidAudience,
  InvalidAlgorithm,
  InvalidKeyFormat,
  MissingRequiredClaim,
  Json,
  Base64,
  Crypto,
};

struct JwtError {
  JwtErrorKind kind;
  std::string detail;  // extra context, may be empty

  // The display text, for example "ExpiredSignature" or "Json: expected an integer".
  std::string text() const;
  friend bool operator==(const JwtError&, const JwtError&) = default;
};

template <class T>
using JwtResult = std::expected<T, JwtError>;

// A JSON Web Key. Only the members that the key-set digest knows are kept when one is read.
struct Jwk {
  std::optional<std::string> use;
  std::optional<std::vector<std::string>> key_ops;
  std::optional<std::string> alg;
  std::optional<std::string> kid;
  std::optional<std::string> x5u;
  std::optional<std::vector<std::string>> x5c;
  std::optional<std::string> x5t;
  std::optional<std::string> x5t_s256;  // "x5t#S256"
  std::string kty;
  std::optional<std::string> crv;  // EC and OKP
  std::optional<std::string> x;    // EC and OKP
  std::optional<std::string> y;    // EC
  std::optional<std::string> n;    // RSA
  std::optional<std::string> e;    // RSA
  std::optional<std::string> k;    // oct

  friend bool operator==(const Jwk&, const Jwk&) = default;
};

// Reads one key from JSON text (an object). Unknown members are dropped; `kty` is required.
JwtResult<Jwk> parse_jwk(std::string_view json);
// Reads {"keys": [...]} or a bare array of keys.
JwtResult<std::vector<Jwk>> parse_jwk_set(std::string_view json);
// Compact JSON of the key, members in the order use, key_ops, alg, kid, x5u, x5c, x5t, x5t#S256,
// kty, then the key type's parameters; each only when present.
std::string jwk_to_json(const Jwk& jwk);

// RFC 7638 SHA-256 thumbprint (the required members of the key type), base64url without padding.
std::string jwk_thumbprint(const Jwk& jwk);

// A key of one of the JWK types, usable for verification (and for signing when it holds a
// private EC key). Copies share the underlying OpenSSL key, which is never mutated.
class Key {
 public:
  enum class Type { Ec, Rsa, Oct, Okp };

  static JwtResult<Key> from_private_pem(std::string_view pem);  // P-256 PKCS#8 or SEC1
  static JwtResult<Key> from_public_pem(std::string_view pem);   // P-256 SubjectPublicKeyInfo
  static JwtResult<Key> from_jwk(const Jwk& jwk);                // any type; ES256 needs EC P-256
  static Key generate_p256();

  Type type() const { return type_; }
  bool has_private() const { return has_private_; }
  // EC keys only.
  std::string private_pkcs8_pem() const;
  std::string public_spki_pem() const;
  // The public EC key as a JWK (kty EC, crv P-256, 43-character x and y). EC keys only.
  Jwk public_jwk() const;

  EVP_PKEY* native() const { return pkey_.get(); }

 private:
  Type type_ = Type::Ec;
  bool has_private_ = false;
  std::shared_ptr<EVP_PKEY> pkey_;  // null for oct keys
  std::vector<std::uint8_t> secret_;  // oct keys
};

// The two decoded JSON texts of a compact JWS.
struct DecodedJws {
  std::string header_json;
  std::string payload_json;
};

// Signs header and payload (JSON texts, written as given) with ES256; the signature is raw r||s.
JwtResult<std::string> sign_es256(std::string_view header_json, std::string_view payload_json,
                                  const Key& key);
// Splits a compact JWS at its last two dots and decodes header and payload without verifying.
JwtResult<DecodedJws> decode_unverified(std::string_view token);
// The header's "kid" when it is a string; none when absent or of another type.
JwtResult<std::optional<std::string>> header_kid(std::string_view token);
// Decodes and verifies: the header's alg must be "ES256" and the key an EC P-256 key.
JwtResult<DecodedJws> verify_es256(std::string_view token, const Key& key);

struct ClaimRules;

// Reads named claims of a verified payload. A missing claim is MissingRequiredClaim, a claim of
// another JSON type is Json.
class ClaimReader {
 public:
  static JwtResult<ClaimReader> parse(std::string_view payload_json);
  JwtResult<std::string> string(std::string_view name) const;
  JwtResult<std::int64_t> int64(std::string_view name) const;
  // Absent or null: none.
  JwtResult<std::optional<std::string>> optional_string(std::string_view name) const;
  // A text member of an object claim ("cnf" / "jkt"); reported missing as "outer.inner".
  JwtResult<std::string> nested_string(std::string_view outer, std::string_view inner) const;
  // Fills each field from the claim of its name; the first failure is returned.
  JwtResult<void> strings(std::initializer_list<std::pair<std::string_view, std::string*>> fields) const;
  JwtResult<void> int64s(std::initializer_list<std::pair<std::string_view, std::int64_t*>> fields) const;

 private:
  friend JwtResult<void> check_claims(const ClaimReader& payload, const ClaimRules& rules, std::int64_t now);
  std::shared_ptr<const void> object_;  // the parsed JSON object
};

// Checks of registered claims that every token type shares.
struct ClaimRules {
  bool require_exp = true;
  std::int64_t leeway_seconds = 60;
  std::optional<std::string> issuer;    // exact match when set
  std::optional<std::string> audience;  // exact match when set
};
// `now` in Unix seconds. Missing or non-integer exp, exp + leeway < now, issuer or audience mismatch.
JwtResult<void> check_claims(std::string_view payload_json, const ClaimRules& rules, std::int64_t now);
// The same on a payload parsed once (a token seen again needs no second parse).
JwtResult<void> check_claims(const ClaimReader& payload, const ClaimRules& rules, std::int64_t now);

std::string base64url(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
std::string sha256(std::string_view bytes);  // raw 32 bytes

}  // namespace vostrel_auth::jose
