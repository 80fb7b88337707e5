// The pure rules of the federation calls: which issuer names a peer, where key sets may come from,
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
      // A default port is no port, on either side.
      {"https://localhost:443", "localhost:443", true},
      {"https://peer.example", "peer.example:443", true},
      {"https://peer.example:443/", "Peer.Example:443", true},
      {"peer.example", "peer.example:443", true},
      {"https://peer.example:8443", "peer.example:443", true},  // as for "peer.example"
      {"http://127.0.0.1", "127.0.0.1:80", true},
      {"not a url", "peer.example", false},
      {"", "peer.example", false},
  };
  // Both values are printed on failure, since many rows differ only in the port or the case.
  for (const auto& c : cases) {
    EXPECT_EQ(discovery::issuer_host_matches_domain(c.issuer, c.domain), c.matches)
        << c.issuer << " " << c.domain;
  }
}

TEST(FederationPeer, KeySetsComeFromThePeerOrOverHttpsFromElsewhere) {
  using H = discovery::KeySetHost;
  struct Case {
    std::string_view url, domain;
    std::optional<H> host;  // none: refused
  } cases[] = {
      {"https://peer.example/jwks.json", "peer.example", H::Peer},
      {"https://PEER.example:8443/jwks.json", "peer.example:443", H::Peer},
      {"https://keys.example/jwks.json", "peer.example", H::Other},
      {"https://127.0.0.1/jwks.json", "peer.example", H::Other},  // its address is checked on connecting
      {"http://localhost:8080/jwks.json", "localhost", H::Peer},
      {"http://localhost:9000/jwks.json", "localhost:8443", H::Peer},
      {"http://127.0.0.9/jwks.json", "127.0.0.9:4000", H::Peer},
      // Plain http only to the peer itself, and only where it is a loopback name or literal.
      {"http://127.0.0.1/jwks.json", "peer.example", std::nullopt},
      {"http://localhost/jwks.json", "peer.example", std::nullopt},
      {"http://peer.example/jwks.json", "peer.example", std::nullopt},
      {"http://keys.example/jwks.json", "localhost", std::nullopt},
      {"http://[::1]/jwks.json", "localhost", std::nullopt},
      {"file:///etc/passwd", "peer.example", std::nullopt},
      {"ftp://peer.example/jwks.json", "peer.example", std::nullopt},
      {"/relative/jwks.json", "peer.example", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = discovery::key_set_host(c.url, c.domain);
    // A refusal is reduced to an empty optional, so that accepted and refused rows can share one
    // comparison.
    EXPECT_EQ(r ? std::optional<H>(*r) : std::nullopt, c.host) << c.url << " " << c.domain;
  }
  // The message names the host alone, without the path or the peer's domain.
  EXPECT_EQ(discovery::key_set_host("http://keys.example/k", "peer.example").error(),
            "plain http is refused for the host keys.example");
}

TEST(FederationPeer, KeySetHoldsOnlyUsableKeys) {
  // The key is generated in each run and its JSON is spliced into the lists below as text, so it
  // has to be a complete object.
  const std::string good =
      vostrel_auth::jose::jwk_to_json(vostrel_auth::jose::Key::generate_p256().public_jwk());
  auto keys = discovery::values_to_jwks(boost::json::parse("[" + good + "]").as_array());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  using K = discovery::FederationDiscoveryError::Kind;
  // Keys that cannot verify here are skipped; the usable ones stay.
  auto mixed = discovery::values_to_jwks(
      boost::json::parse(R"([{"kty":"EC","crv":"P-384","kid":"p384","x":"AA","y":"AA"},)"
                         R"({"kty":"OKP","crv":"Ed25519","kid":"ed","x":"AA"},)" + good + "]")
          .as_array());
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 1u);
  // Comparing the serialized forms shows that the key left over is the good one and that parsing
  // lost nothing from it.
  EXPECT_EQ(vostrel_auth::jose::jwk_to_json(mixed->front()), good);
  // An entry that is not an object, such as "k", fails the whole list with Json even next to a
  // good key. An unknown key type is merely skipped, and it is the empty remainder that gives
  // NoSigningKeys, the same result as for an empty list.
  const std::pair<std::string, K> refused[] = {
      {"[]", K::NoSigningKeys},
      {"[" + good + ",\"k\"]", K::Json},
      {R"([{"kty":"XYZ"}])", K::NoSigningKeys},
  };
  for (const auto& [text, kind] : refused) {
    // The parsed array is a temporary that lives until this statement ends, so the result must not
    // refer back into it.
    auto r = discovery::values_to_jwks(boost::json::parse(text).as_array());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, kind) << text;
  }
  EXPECT_EQ((discovery::FederationDiscoveryError{K::IssuerMismatch, "peer.example", "https://x"}).text(),
            "issuer mismatch: expected host peer.example, got https://x");
}

// Here the scheme must be spelled exactly "Bearer" and be followed by a space, so "bearer tok"
// gives nothing. Spaces and tabs around the token are dropped. "Bearer " yields an empty token,
// not an absent one, so a caller has to treat the two as different cases.
TEST(FederationPeer, ServerTokenFromTheAuthorizationHeader) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"Bearer tok", "tok"},           {"Bearer   tok \t", "tok"},   {"Bearer ", ""},
      {"bearer tok", std::nullopt},    {"Bearer", std::nullopt},     {"DPoP tok", std::nullopt},
      {"Bearer t\x01k", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [value, token] : cases) {
    http::Request r;
    // A row without a value sends no header at all, which is a different case from an empty
    // header.
    if (value) r.headers.push_back({"authorization", *value});
    EXPECT_EQ(vostrel_api::federation_auth::bearer_token_from_request(r), token) << value.value_or("(none)");
  }
}

}  // namespace
