/*
 * Runs real TLS handshakes between the edge's HTTP client and servers with different keys, to show
 * that the configured verifier and the offered signature schemes decide together which servers are
 * reachable. It then compares the client's pool timeout with the server's default.
 */
#include "edge/state.hpp"

#include <gtest/gtest.h>

#include "launch/tests/test_util.hpp"

namespace {

using namespace vostrel_server;
using namespace vostrel_server::testing;

TEST(HttpClient, VerifierDecidesAndSchemesAreLimited) {
  TempDir dir;
  auto p256 = server_for(dir, "p256", "ec -pkeyopt ec_paramgen_curve:P-256");
  // Same key type and curve as p256, so a refusal by the pinned client can come just from the
  // certificate being a different one.
  auto other = server_for(dir, "other", "ec -pkeyopt ec_paramgen_curve:P-256");
  auto rsa = server_for(dir, "rsa", "rsa:2048");
  auto p384 = server_for(dir, "p384", "ec -pkeyopt ec_paramgen_curve:P-384");
  auto leaf = config::read_certs(dir / "p256.pem")->front();

  auto any = state::build_http_client(std::make_shared<state::NoVerifier>());
  auto pinned = state::build_http_client(std::make_shared<state::PinnedLeafVerifier>(leaf));
  struct Case {
    const char* name;
    // The cases hold references, so the clients and server contexts above have to outlive the
    // table.
    const state::HttpClient& client;
    const config::SslContext& server;
    bool connects;
  };
  const Case cases[] = {
      {"any certificate, any name", *any, p256, true},
      {"RSA-PSS is offered", *any, rsa, true},
      {"P-384 needs a scheme that is not offered", *any, p384, false},
      {"the pinned leaf", *pinned, p256, true},
      {"another certificate than the pinned one", *pinned, other, false},
  };
  for (const auto& c : cases) {
    std::string alpn;
    EXPECT_EQ(handshake(c.client.pool.tls_context().get(), c.server.get(), &alpn), c.connects) << c.name;
    EXPECT_EQ(alpn, "") << c.name;  // HTTP/1.1 only: no ALPN offered
  }
  EXPECT_EQ(any->verifier->debug(), "NoVerifier");
  // Idle API connections leave the pool with a margin before the API's own idle timeout closes them.
  EXPECT_LE(any->pool.settings().idle_timeout + std::chrono::seconds(10),
            vostrel_net::http::ServerSettings{}.idle_timeout);
  // Vectors compare element by element, so the order of the schemes is pinned along with their
  // values.
  EXPECT_EQ(any->verifier->supported_verify_schemes(), (std::vector<std::uint16_t>{0x0403, 0x0807, 0x0804}));
}

}  // namespace
