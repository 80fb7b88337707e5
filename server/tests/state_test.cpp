/*
 * Checks the outbound HTTP client and the app states that carry one, mostly through TLS handshakes
 * with local servers. server_for makes a certificate pair and the server context for it, and
 * handshake tells whether a client context connects to that server. The first test sets two
 * verifiers against servers with different keys; the other two build the standalone and router
 * states and check the client inside them along with the upstreams and the digest.
 */
#include "server/src/state.hpp"

#include "server/src/router_mode.hpp"
#include "server/src/standalone_mode.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/tests/test_util.hpp"

namespace {

using namespace vostrel_server;
using namespace vostrel_server::testing;

// Creates name.pem and name.key in dir with the given openssl key options and loads them through
// the normal server config path. The files stay in dir, so a test can point its own cfg.tls at the
// same pair or read the certificate back, as the pinning test does with p256.pem.
config::SslContext server_for(const TempDir& dir, const std::string& name, const std::string& key_opts) {
  openssl_cert(dir / (name + ".pem"), dir / (name + ".key"), key_opts, 5, "somewhere.else");
  vostrel_config::VostrelConfig cfg;
  cfg.tls.set_resolved_paths(dir / (name + ".pem"), dir / (name + ".key"));
  return *config::build_tls_server_config(cfg);
}

TEST(HttpClient, VerifierDecidesAndSchemesAreLimited) {
  TempDir dir;
  auto p256 = server_for(dir, "p256", "ec -pkeyopt ec_paramgen_curve:P-256");
  auto other = server_for(dir, "other", "ec -pkeyopt ec_paramgen_curve:P-256");
  auto rsa = server_for(dir, "rsa", "rsa:2048");
  auto p384 = server_for(dir, "p384", "ec -pkeyopt ec_paramgen_curve:P-384");
  auto leaf = config::read_certs(dir / "p256.pem")->front();

  // The two clients differ only in their verifier, so where they disagree about a server, the
  // verifier is the reason.
  auto any = state::build_http_client(std::make_shared<state::NoVerifier>());
  auto pinned = state::build_http_client(std::make_shared<state::PinnedLeafVerifier>(leaf));
  struct Case {
    const char* name;
    // References, so the clients and contexts above must outlive the table.
    const state::HttpClient& client;
    const config::SslContext& server;
    bool connects;
  };
  // The P-384 row fails although its client takes any certificate, so there the offered schemes
  // decide. The last row uses the same key type as the pinned server, so there the certificate
  // decides.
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
  EXPECT_EQ(any->pool.settings().idle_timeout, std::chrono::seconds(90));
  // Vectors compare element by element, so the order of the schemes is checked too.
  EXPECT_EQ(any->verifier->supported_verify_schemes(), (std::vector<std::uint16_t>{0x0403, 0x0807, 0x0804}));
}

}  // namespace

namespace {

TEST(EdgeState, StandalonePinsItsOwnCertificate) {
  TempDir dir;
  auto own = server_for(dir, "own", "ec -pkeyopt ec_paramgen_curve:P-256");
  auto stranger = server_for(dir, "stranger", "ec -pkeyopt ec_paramgen_curve:P-256");
  vostrel_config::VostrelConfig cfg;
  cfg.tls.set_resolved_paths(dir / "own.pem", dir / "own.key");
  tls::Digest digest{};
  // Marks the digest so that it cannot be mistaken for a zeroed one when compared below.
  digest[0] = 7;
  StandaloneArgs args;
  args.edge.https_bind = *SocketAddress::parse("[::]:443");
  auto st = standalone_mode::build_app_state(args, cfg, digest);
  ASSERT_TRUE(st) << st.error().report();
  const state::AppState& s = **st;
  // The call passes no API address, so this one is a default.
  EXPECT_EQ(s.api_upstream, "127.0.0.1:4442");
  EXPECT_EQ(s.subscribe_upstream + s.voice_upstream + s.video_upstream, "");
  EXPECT_FALSE(s.wt_client);
  EXPECT_EQ(s.edge_args, args.edge);
  EXPECT_EQ(s.leaf_cert_digest, digest);
  EXPECT_TRUE(handshake(s.http_client->pool.tls_context().get(), own.get()));
  EXPECT_FALSE(handshake(s.http_client->pool.tls_context().get(), stranger.get()));

  // The key path still points to a real file, so the missing certificate alone must cause the
  // error.
  cfg.tls.set_resolved_paths(dir / "missing.pem", dir / "own.key");
  auto missing = standalone_mode::build_app_state(args, cfg, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "load TLS identity");
}

TEST(EdgeState, RouterTakesTheTrimmedUpstreams) {
  TempDir dir;
  auto p256 = server_for(dir, "c", "ec -pkeyopt ec_paramgen_curve:P-256");
  vostrel_config::VostrelConfig cfg;
  cfg.tls.set_resolved_paths(dir / "c.pem", dir / "c.key");
  // After two empty members come the API, subscribe, voice and video upstreams, in that order.
  RouterArgs args{{}, {}, " api.internal:4442 ", "[::1]:4443", "voice:4444", "video:4445"};
  boost::asio::io_context io;
  auto edge = router_mode::build_edge(args, cfg, std::nullopt, io.get_executor());
  ASSERT_TRUE(edge) << edge.error().report();
  const state::AppState& s = *edge->state;
  EXPECT_EQ(s.api_upstream, "api.internal:4442");
  EXPECT_EQ(s.subscribe_upstream, "[::1]:4443");
  EXPECT_EQ(s.voice_upstream, "voice:4444");
  EXPECT_EQ(s.video_upstream, "video:4445");
  EXPECT_FALSE(state::build_wt_client_config().validate_certificates);
  ASSERT_TRUE(s.wt_client);
  // A port other than 0 shows that the client's endpoint has been bound.
  EXPECT_NE(s.wt_client->endpoint.port(), 0);
  EXPECT_FALSE(s.leaf_cert_digest);
  EXPECT_EQ(s.http_client->verifier->debug(), "NoVerifier");
  EXPECT_TRUE(handshake(s.http_client->pool.tls_context().get(), p256.get()));

  // The other arguments stay as in the build that succeeded, so the error can only come from this
  // value.
  args.voice_host = "voice";
  auto bad = router_mode::build_edge(args, cfg, std::nullopt, io.get_executor());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "--voice-host");
  EXPECT_EQ(bad.error().causes(), std::vector<std::string>{"\"voice\": expected host:port (missing port)"});
}

}  // namespace
