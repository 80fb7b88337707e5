#pragma once
// Calls to peer servers: discovering a peer's token-signing keys through its OpenID configuration,
// and asking a peer whether it accepts this server's server token. Each call builds its own HTTP
// client and shares nothing, and runs on the caller's executor without blocking it. Every request
// has a 10 s connect and total deadline, a 1 MiB body limit and follows no redirect; plain http is
// used only for local-development hosts.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jose.hpp"

namespace vostrel_api::federation_discovery {

struct FederationDiscoveryError {
  enum class Kind { Http, Json, IssuerMismatch, NoSigningKeys, RemoteStatus };
  Kind kind;
  std::string detail;  // Http, Json, RemoteStatus: the cause; IssuerMismatch: the expected domain
  std::string got;     // IssuerMismatch: the issuer as sent
  // "http: ...", "json: ...", "issuer mismatch: expected host D, got I", "no signing keys in JWKS",
  // "remote federation status check failed: ...".
  std::string text() const;
};

template <class T>
using DiscoveryResult = std::expected<T, FederationDiscoveryError>;

struct DiscoveredJwks {
  std::string jwks_json;  // the keys as a JSON array, each as the token library writes it
  std::string jwks_hash;
};

// Reads the peer's discovery document at "<base>/.well-known/openid-configuration", checks its
// issuer against `domain` (lower case) and fetches the key set it names. `tls_pem` is a
// certificate trusted besides the default roots.
boost::asio::awaitable<DiscoveryResult<DiscoveredJwks>> discover_remote_jwks(
    std::string domain, std::optional<std::uint16_t> port, std::optional<std::string> tls_pem);

// GET "<base>/auth/federation/<local_domain>" with "Authorization: Bearer <token>"; succeeds on a
// 2xx answer whose body is a well-formed federation status.
boost::asio::awaitable<DiscoveryResult<void>> check_remote_federation_status(
    std::string domain, std::optional<std::uint16_t> port, std::optional<std::string> tls_pem,
    std::string local_domain, std::string token);

// Every element must be a JSON object that reads as a JSON Web Key (Json otherwise). Keys that
// cannot verify here (another curve or key type) are skipped with a WARN naming their kid; a list
// with no usable key is NoSigningKeys.
DiscoveryResult<std::vector<vostrel_auth::jose::Jwk>> values_to_jwks(const boost::json::array& keys);

// The issuer names the peer: it equals the lower-cased domain, or it is an absolute URL whose host
// (lower case) equals it, or whose host and explicit port, joined by ":", equal it; a domain
// written with its scheme's default port is taken without it. Containing the domain somewhere is
// not enough.
bool issuer_host_matches_domain(std::string_view issuer, std::string_view domain);

// Where a peer's key set may be fetched from. On the peer's own host (`domain`'s host): https,
// or plain http when that host is "localhost" or an IPv4 literal in 127.0.0.0/8. On any other
// host: https only, and only from public addresses (checked when connecting, so a name that
// resolves to a loopback, private or link-local address is refused too). The reason when refused.
enum class KeySetHost { Peer, Other };
std::expected<KeySetHost, std::string> key_set_host(std::string_view url, std::string_view domain);

}  // namespace vostrel_api::federation_discovery
