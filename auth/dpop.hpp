#pragma once
// DPoP proofs and DPoP-bound access tokens: formats and every check on them. No state of its
// own; the replay set is lent by the caller, who keeps other users off it during one check.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/jose.hpp"
#include "config/vostrel_config.hpp"

namespace vostrel_auth::dpop {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

enum class DpopErrorKind {
  SigningKeys,
  InvalidClientJwk,
  InvalidHtu,
  MissingConfirmation,
  InvalidProofTyp,
  ProofKeyMismatch,
  HtmMismatch,
  HtuMismatch,
  AthMismatch,
  StaleProof,
  ReplayDetected,
  ReplaySetFull,
  InvalidTokenUse,
  NoMatchingKey,
  IssuerMismatch,
  SubjectMismatch,
  Jwt,
  Json,
};

struct DpopError {
  DpopErrorKind kind;
  std::string detail;  // the carried text of SigningKeys, InvalidClientJwk, InvalidHtu, Jwt, Json

  // "proof htm mismatch", "invalid HTU: {uri}", "JWT error: {jwt}" and so on.
  std::string text() const;
  friend bool operator==(const DpopError&, const DpopError&) = default;
};

template <class T>
using DpopResult = std::expected<T, DpopError>;

struct DpopProofClaims {
  std::string jti;
  std::string htm;
  std::string htu;
  std::int64_t iat = 0;
  std::optional<std::string> ath;
};

struct DecodedDpopProof {
  DpopProofClaims claims;
  jose::Jwk jwk;
};

struct DpopAccessTokenClaims {
  std::string sub;
  std::string iss;
  std::string username;
  std::string token_use;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::optional<std::string> aud;
  std::string cnf_jkt;
};

inline constexpr size_t kMaxJtiBytes = 256;

// Proof identifiers already seen, each kept as a keyed SHA-256 digest of fixed size. A proof can
// only pass while its iat lies within 60 s of now, so an entry older than that window can never
// match a usable proof again and is pruned. The set holds at most `kMaxEntries`; when that many
// proofs are still inside their window, new ones are refused rather than letting any be replayed.
class ReplaySet {
 public:
  static constexpr size_t kMaxEntries = 1 << 18;
  enum class Insert { Added, Replayed, Full };
  Insert insert(std::string_view jti, std::int64_t iat, std::int64_t now);
  size_t size() const { return seen_.size(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };
  std::unordered_map<Digest, std::int64_t, DigestHash> seen_;  // digest of jti -> iat
  std::int64_t last_prune_ = 0;
};

// The replay set with its lock, as services share it between sessions.
struct SharedReplaySet {
  std::mutex mutex;
  ReplaySet set;
};

struct DpopCheckContext {
  jose::Key verification_key;
  std::string issuer;
  std::optional<std::string> audience;
  ReplaySet* replay_set = nullptr;  // locked by the caller for the duration of the check
  TimePoint now;
};

// scheme://host[:port]/path in the normalised form proofs must name; InvalidHtu on failure.
DpopResult<std::string> normalize_htu(std::string_view uri);
// base64url(SHA-256(token)), 43 characters.
std::string access_token_hash(std::string_view access_token);
DpopResult<void> validate_client_jwk(const jose::Jwk& jwk);

// A proof's jti is 1 to kMaxJtiBytes bytes (Jwt otherwise).
DpopResult<DecodedDpopProof> decode_dpop_proof(std::string_view proof);
DpopResult<void> validate_proof_claims(const DpopCheckContext& ctx, std::string_view method,
                                       std::string_view uri, const DpopProofClaims& claims,
                                       std::optional<std::string_view> access_token);
DpopResult<DecodedDpopProof> validate_dpop_proof_for_request(const DpopCheckContext& ctx,
                                                             std::string_view method, std::string_view uri,
                                                             std::string_view proof);

// Signs a DPoP-bound token (300 s) for `sub`/`username`, bound to the client's key.
DpopResult<std::pair<std::string, DpopAccessTokenClaims>> generate_dpop_access_token_with_key(
    std::string_view kid, const jose::Key& signing_key, std::string_view issuer, TimePoint issued_at,
    std::string_view sub, std::string_view username, const jose::Jwk& client_jwk,
    std::optional<std::string> audience);

// The same with this server's active signing key; `issuer` defaults to auth.server_domain.
DpopResult<std::pair<std::string, DpopAccessTokenClaims>> generate_dpop_access_token_with_issuer(
    const vostrel_config::Auth& auth, std::string_view issuer, TimePoint issued_at, std::string_view username,
    std::string_view home_server, const jose::Jwk& client_jwk, std::optional<std::string> audience);
DpopResult<std::pair<std::string, DpopAccessTokenClaims>> generate_dpop_access_token(
    const vostrel_config::Auth& auth, TimePoint issued_at, std::string_view username, std::string_view home_server,
    const jose::Jwk& client_jwk, std::optional<std::string> audience);
// The verification key of the active signing key id.
DpopResult<jose::Key> decoding_key_from_config(const vostrel_config::Auth& auth);
// exp as an instant.
TimePoint expires_on_from_dpop_claims(const DpopAccessTokenClaims& claims);

DpopResult<void> validate_dpop_token_claims(const DpopAccessTokenClaims& claims, std::string_view expected_issuer);
DpopResult<DpopAccessTokenClaims> validate_dpop_access_token_claims(const DpopCheckContext& ctx,
                                                                    std::string_view method,
                                                                    std::string_view uri,
                                                                    std::string_view access_token,
                                                                    std::string_view proof,
                                                                    DpopAccessTokenClaims claims);
// A token of this server, verified with the context's key and issuer.
DpopResult<DpopAccessTokenClaims> validate_dpop_access_token_matches_request(const DpopCheckContext& ctx,
                                                                             std::string_view method,
                                                                             std::string_view uri,
                                                                             std::string_view access_token,
                                                                             std::string_view proof);
// A token of a peer, verified with the peer's keys in list order.
DpopResult<DpopAccessTokenClaims> decode_dpop_access_token_with_jwks(const std::vector<jose::Jwk>& jwks,
                                                                     std::string_view expected_issuer,
                                                                     const std::optional<std::string>& audience,
                                                                     std::string_view access_token,
                                                                     std::int64_t now);
DpopResult<DpopAccessTokenClaims> validate_dpop_access_token_with_jwks(const DpopCheckContext& ctx,
                                                                       const std::vector<jose::Jwk>& jwks,
                                                                       std::string_view expected_issuer,
                                                                       std::string_view method,
                                                                       std::string_view uri,
                                                                       std::string_view access_token,
                                                                       std::string_view proof);
// The iss claim, read without verifying anything.
DpopResult<std::string> peek_dpop_access_token_issuer(std::string_view access_token);

// True when the texts have the same length and are equal ignoring ASCII letter case.
bool issuers_match(std::string_view a, std::string_view b);

}  // namespace vostrel_auth::dpop
