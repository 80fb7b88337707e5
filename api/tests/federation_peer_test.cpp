// The pure rules of the federation calls: which issuer names a peer, which URLs may be fetched,
// which keys a key set may hold, and how a peer's server token is taken from its request.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "api/federation_auth.hpp"
#include "api/federation_discovery.hpp"
#include "auth/jose.hpp"

namespace {

namespace discovery = vostrel_api::federation_discovery;
namespace http = vostrel_net::http;

TEST(FederationPeer, IssuerNamesThePeer) {
  struct Case {
    std::string_view issuer, domain;
    bool matches;
  } cases[] = {
      {"peer.example", "Peer.Example", true},
      {"https://PEER.example", "peer.example", true},
      {"https://peer.example:8443/realm", "peer.example", true},
      {"https://localhost:8443", "localhost:8443", true},
      {"https://localhost:8443/", "LOCALHOST:8443", true},
      {"https://localhost:9443", "localhost:8443", false},
      // Containing the domain is not naming it.
      {"https://evil.example/peer.example", "peer.example", false},
      {"https://peer.example.evil.example", "peer.example", false},
      {"https://evil.example:8443/peer.example", "peer.example", false},
      // A default port is no port.
      {"https://localhost:443", "localhost:443", false},
      {"not a url", "peer.example", false},
      {"", "peer.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery::issuer_host_matches_domain(c.issuer, c.domain), c.matches)
        << c.issuer << " " << c.domain;
  }
}

TEST(FederationPeer, PlainHttpOnlyToLocalDevelopmentHosts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://keys.example/jwks.json", true},
      {"http://localhost:8080/jwks.json", true},
      {"http://127.0.0.9/jwks.json", true},
      {"http://keys.example/jwks.json", false},
      {"http://localhost.evil.example/jwks.json", false},
      {"http://[::1]/jwks.json", false},
      {"file:///etc/passwd", false},
      {"ftp://keys.example/jwks.json", false},
      {"/relative/jwks.json", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(!discovery::refused_url(url), allowed) << url;
}

TEST(FederationPeer, KeySetHoldsOnlyUsableKeys) {
  const std::string good =
      vostrel_auth::jose::jwk_to_json(vostrel_auth::jose::Key::generate_p256().public_jwk());
  auto keys = discovery::values_to_jwks(boost::json::parse("[" + good + "]").as_array());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  using K = discovery::FederationDiscoveryError::Kind;
  const std::pair<std::string, K> refused[] = {
      {"[]", K::NoSigningKeys},
      {"[" + good + ",\"k\"]", K::Json},
      {R"([{"kty":"XYZ"}])", K::Json},
  };
  for (const auto& [text, kind] : refused) {
    auto r = discovery::values_to_jwks(boost::json::parse(text).as_array());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, kind) << text;
  }
  EXPECT_EQ((discovery::FederationDiscoveryError{K::IssuerMismatch, "peer.example", "https://x"}).text(),
            "issuer mismatch: expected host peer.example, got https://x");
}

TEST(FederationPeer, ServerTokenFromTheAuthorizationHeader) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"Bearer tok", "tok"},           {"Bearer   tok \t", "tok"},   {"Bearer ", ""},
      {"bearer tok", std::nullopt},    {"Bearer", std::nullopt},     {"DPoP tok", std::nullopt},
      {"Bearer t\x01k", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [value, token] : cases) {
    http::Request r;
    if (value) r.headers.push_back({"authorization", *value});
    EXPECT_EQ(vostrel_api::federation_auth::bearer_token_from_request(r), token) << value.value_or("(none)");
  }
}

}  // namespace
