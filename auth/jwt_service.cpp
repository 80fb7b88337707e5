/*
 * Issues ES256 bearer tokens and turns a presented token back into its claims. Issuing fills a
 * Claims, writes the same values out as JSON and signs that text with the active key. Decoding
 * leaves signature, issuer and expiry to signing_keys, takes the parsed claims from a per-thread
 * memo keyed by the payload's address, and tests token_use last. Failures from signing_keys are
 * mapped to JwtError, so callers handle one error type.
 */
#include "auth/jwt_service.hpp"

#include <boost/json.hpp>
#include <memory>
#include <unordered_map>

namespace vostrel_auth::jwt_service {

namespace json = boost::json;

namespace {

// Added to iat to give exp. With the default 60-second leeway of ClaimRules, a token issued at
// 1000 has exp 4600 and is accepted up to 4660.
constexpr std::int64_t kLifetimeSeconds = 3600;

// The cast drops the fraction, so an instant of 12.9 s becomes 12.
std::int64_t unix_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

jose::JwtResult<Claims> read_claims(const jose::ClaimReader& reader) {
  Claims c;
  if (auto ok = reader.strings({{"sub", &c.sub}, {"iss", &c.iss}, {"username", &c.username},
                                 {"token_use", &c.token_use}});
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = reader.int64s({{"exp", &c.exp}, {"iat", &c.iat}}); !ok) return std::unexpected(ok.error());
  return c;
}

// Claims read from verified payloads, per thread, by payload: the signature cache hands the same
// payload back for every request that carries its token, and reading the claims out of it again
// cost more than the rest of the check. An entry holds its payload, so no other payload can take
// its address while it is kept. Bounded: cleared when it grows past kMax.
class ReadClaims {
 public:
  static constexpr std::size_t kMax = 1024;

  const Claims* find(const signing_keys::VerifiedPayload* payload) const {
    auto it = entries_.find(payload);
    return it == entries_.end() ? nullptr : &it->second.second;
  }
  // The 1025th distinct payload empties the map and becomes its only entry, so pointers and
  // references handed out earlier dangle after that call. Growth alone leaves them valid, since
  // unordered_map does not move its elements.
  const Claims& remember(std::shared_ptr<const signing_keys::VerifiedPayload> payload, Claims claims) {
    if (entries_.size() >= kMax) entries_.clear();
    const auto* key = payload.get();
    return entries_.try_emplace(key, std::move(payload), std::move(claims)).first->second.second;
  }

 private:
  std::unordered_map<const signing_keys::VerifiedPayload*,
                     std::pair<std::shared_ptr<const signing_keys::VerifiedPayload>, Claims>>
      entries_;
};

ReadClaims& read_claims_memo() {
  thread_local ReadClaims memo;
  return memo;
}

}  // namespace

// Key and JWT errors pass on their source when they have one; a configuration error is reduced to
// its kind, without the detail.
jose::JwtError map_signing_error(const signing_keys::SigningKeysError& e) {
  using Kind = signing_keys::SigningKeysError::Kind;
  switch (e.kind) {
    case Kind::AuthConfig: return {jose::JwtErrorKind::InvalidKeyFormat, {}};
    case Kind::InvalidKey:
    case Kind::Jwt: return e.source.value_or(jose::JwtError{jose::JwtErrorKind::InvalidToken, {}});
    case Kind::NoMatchingKey: return {jose::JwtErrorKind::InvalidToken, {}};
  }
  return {jose::JwtErrorKind::InvalidToken, {}};
}

jose::JwtResult<std::pair<std::string, Claims>> encode_bearer_token(const vostrel_config::Auth& auth,
                                                                    TimePoint issued_at,
                                                                    std::string_view username,
                                                                    std::string_view home_server) {
  Claims c;
  c.sub = std::string(username) + "@" + std::string(home_server);
  c.iss = auth.server_domain;
  c.username = std::string(username);
  c.token_use = "bearer";
  c.iat = unix_seconds(issued_at);
  c.exp = c.iat + kLifetimeSeconds;
  auto key = signing_keys::active_encoding_key(auth);
  if (!key) return std::unexpected(map_signing_error(key.error()));
  // Header and claims keep their declared member order.
  std::string header = "{\"typ\":\"JWT\",\"alg\":\"ES256\",\"kid\":" + json::serialize(json::string(key->first)) + "}";
  // Adds the quotes and escapes the text, so a username containing a quote stays inside its own
  // claim.
  auto s = [](std::string_view v) { return json::serialize(json::string(v)); };
  // Must carry the same values as `c`, which is returned as the token's content; token_use is a
  // literal here and has to match the one set above.
  std::string payload = "{\"sub\":" + s(c.sub) + ",\"iss\":" + s(c.iss) + ",\"username\":" + s(c.username) +
                        ",\"token_use\":\"bearer\",\"exp\":" + std::to_string(c.exp) +
                        ",\"iat\":" + std::to_string(c.iat) + "}";
  auto token = jose::sign_es256(header, payload, key->second);
  if (!token) return std::unexpected(token.error());
  return std::pair{std::move(*token), std::move(c)};
}

jose::JwtResult<Claims> decode_bearer_token(const vostrel_config::Auth& auth, std::string_view token,
                                            std::int64_t now) {
  jose::ClaimRules rules{.issuer = auth.server_domain};
  // Runs on each call, also for a token seen before, so issuer and expiry are judged against this
  // `now` before the memo is consulted.
  auto payload = signing_keys::decode_verified(auth, token, rules, now);
  if (!payload) return std::unexpected(map_signing_error(payload.error()));
  ReadClaims& memo = read_claims_memo();
  const Claims* claims = memo.find(payload->get());
  if (claims == nullptr) {
    auto read = read_claims((*payload)->claims);
    if (!read) return read;
    // The memo takes over the payload's share, so `payload` must not be read after this.
    claims = &memo.remember(std::move(*payload), std::move(*read));
  }
  // Tested after the memo, so a token of another use is refused each time even though its claims
  // are remembered.
  if (claims->token_use != "bearer") return std::unexpected(jose::JwtError{jose::JwtErrorKind::InvalidToken, "token_use"});
  return *claims;
}

jose::JwtResult<Claims> decode_bearer_token(const vostrel_config::Auth& auth, std::string_view token) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return decode_bearer_token(auth, token, now.count());
}

TimePoint expires_on_from_claims(const Claims& claims) {
  // TimePoint counts microseconds, so seconds are multiplied by 1,000,000; beyond
  // 9,223,372,036,853 either way that could overflow, and the current time is returned instead.
  constexpr std::int64_t kMax = INT64_MAX / 1'000'000 - 1;
  if (claims.exp > kMax || claims.exp < -kMax)
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return TimePoint{std::chrono::seconds(claims.exp)};
}

}  // namespace vostrel_auth::jwt_service
