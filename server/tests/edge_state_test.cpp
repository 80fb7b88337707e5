/*
 * Checks the AppState that the standalone and router modes build from their arguments and a
 * certificate pair: upstream addresses, WebTransport client, digest, multipart routes and the
 * server certificates its HTTP client accepts. Each test has server_for make its pairs in a
 * TempDir and points cfg.tls at one before building the state, then runs handshakes against those
 * servers to see the verifier decide. Each ends with one bad input and the error message it must
 * give.
 */
#include "server/src/router_mode.hpp"
#include "server/src/standalone_mode.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "edge/state.hpp"
#include "net/rest/pipeline.hpp"
#include "launch/tests/test_util.hpp"

namespace {

using namespace vostrel_server;
using namespace vostrel_server::testing;

// The edge takes multipart bodies exactly where the API does: the message forms.
void expect_multipart_only_for_message_forms(const state::AppState& s) {
  struct Case {
    const char* method;
    const char* path;
    // The status refuse_multipart must return: 0 lets the body through, 415 is HTTP's Unsupported
    // Media Type.
    unsigned refusal;
  };
  // The PUT row shares its path prefix with the accepted POST above it, so matching on the prefix
  // alone would fail here.
  const Case cases[] = {
      {"POST", "/api/v1/communities/c1/channels/h1/chat/messages", 0},
      {"POST", "/api/v1/directmessages/r1/messages", 0},
      {"PUT", "/api/v1/directmessages/r1/messages/m1", 415},
      {"POST", "/auth/login", 415},
  };
  for (const auto& c : cases) {
    vostrel_net::http::Request head;
    head.method = c.method;
    head.path = c.path;
    head.headers = {{"content-type", "multipart/form-data; boundary=x"}};
    EXPECT_EQ(vostrel_net::rest::refuse_multipart(head, s.multipart_routes), c.refusal) << c.method << " " << c.path;
  }
}

TEST(EdgeState, StandalonePinsItsOwnCertificate) {
  TempDir dir;
  auto own = server_for(dir, "own", "ec -pkeyopt ec_paramgen_curve:P-256");
  auto stranger = server_for(dir, "stranger", "ec -pkeyopt ec_paramgen_curve:P-256");
  vostrel_config::VostrelConfig cfg;
  cfg.tls.set_resolved_paths(dir / "own.pem", dir / "own.key");
  tls::Digest digest{};
  // A non-zero byte sets this apart from an empty digest, so the comparison below shows that the
  // value was passed through.
  digest[0] = 7;
  StandaloneArgs args;
  args.edge.https_bind = *SocketAddress::parse("[::]:443");
  auto st = standalone_mode::build_app_state(args, cfg, digest, "127.0.0.1:45001");
  ASSERT_TRUE(st) << st.error().report();
  const state::AppState& s = **st;
  EXPECT_EQ(s.api_upstream, "127.0.0.1:45001");
  // The joined text is empty only when all three upstreams are, so one check covers them.
  EXPECT_EQ(s.subscribe_upstream + s.voice_upstream + s.video_upstream, "");
  EXPECT_FALSE(s.wt_client);
  EXPECT_EQ(s.edge_args, args.edge);
  EXPECT_EQ(s.leaf_cert_digest, digest);
  expect_multipart_only_for_message_forms(s);
  EXPECT_TRUE(handshake(s.http_client->pool.tls_context().get(), own.get()));
  // Both servers use the same kind of key, so the refusal comes from the certificate and not from
  // the signature scheme.
  EXPECT_FALSE(handshake(s.http_client->pool.tls_context().get(), stranger.get()));

  cfg.tls.set_resolved_paths(dir / "missing.pem", dir / "own.key");
  auto missing = standalone_mode::build_app_state(args, cfg, std::nullopt, "127.0.0.1:45001");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "load TLS identity");
}

TEST(EdgeState, RouterTakesTheTrimmedUpstreams) {
  TempDir dir;
  auto p256 = server_for(dir, "c", "ec -pkeyopt ec_paramgen_curve:P-256");
  vostrel_config::VostrelConfig cfg;
  cfg.tls.set_resolved_paths(dir / "c.pem", dir / "c.key");
  // Only the API address has blanks around it; the check below expects them gone.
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
  EXPECT_NE(s.wt_client->endpoint.port(), 0);
  EXPECT_FALSE(s.leaf_cert_digest);
  expect_multipart_only_for_message_forms(s);
  EXPECT_EQ(s.http_client->verifier->debug(), "NoVerifier");
  EXPECT_TRUE(handshake(s.http_client->pool.tls_context().get(), p256.get()));

  // Without a colon there is no port to read: the message names the option, and the cause quotes
  // the value.
  args.voice_host = "voice";
  auto bad = router_mode::build_edge(args, cfg, std::nullopt, io.get_executor());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "--voice-host");
  EXPECT_EQ(bad.error().causes(), std::vector<std::string>{"\"voice\": expected host:port (missing port)"});
}

}  // namespace
