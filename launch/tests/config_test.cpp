/*
 * Checks the backend address parser, the PEM readers and the TLS server configuration. The address
 * cases are a plain table of inputs and errors. The PEM and TLS tests create real keys and
 * certificates in a temporary folder through the openssl command, so that tool must be on the
 * path. The last test completes handshakes in memory to see which protocol the built context
 * picks.
 */
#include "launch/config.hpp"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "launch/tests/test_util.hpp"

namespace {

using namespace vostrel_server::config;
using namespace vostrel_server::testing;

TEST(ParseHostPort, Table) {
  struct Case {
    std::string input;
    std::string result;  // the accepted authority, or empty
    std::string error;   // the outermost message, or empty
    // Stays empty when the error has no cause beneath it; the check then expects an empty cause
    // list, not a list holding an empty string.
    std::string cause = "";
  };
  // The rows also fix the order of checks. "fe80::abcd" splits at its last colon and fails on port
  // "abcd" before the bracket rule is reached, whereas "::1:443" has a good port and gets the
  // bracket hint. Accepted ports keep their spelling, so "+443" and "00080" come back as written,
  // and 65536 is one above the largest port.
  const Case cases[] = {
      {"  api.internal:4442 \t", "api.internal:4442", ""},
      {"", "", "host:port must not be empty"},
      {" \xE2\x80\x83 ", "", "host:port must not be empty"},
      {"api.internal:443", "api.internal:443", ""},
      {"api.internal", "", "\"api.internal\": expected host:port (missing port)"},
      {"api.internal:", "", "\"api.internal:\": invalid host:port"},
      {":443", "", "\":443\": invalid host:port"},
      {"[::1]:443", "[::1]:443", ""},
      {"[::1]", "", "invalid IPv6 in \"[::1]\": expected ]:port after address"},
      {"[::1]x:1", "", "invalid IPv6 in \"[::1]x:1\": expected ]:port after address"},
      {"[::1:443", "", "invalid IPv6 in \"[::1:443\": missing ']'"},
      {"[]:443", "[]:443", ""},
      {"[::1]:", "", "invalid port", "cannot parse integer from empty string"},
      {"::1", "", "\"::1\": use bracketed IPv6, e.g. [::1]:443"},
      {"::1:443", "", "\"::1:443\": use bracketed IPv6, e.g. [::1]:443"},
      {"fe80::abcd", "", "invalid port", "invalid digit found in string"},
      {"h:0", "", "port must not be 0"},
      {"h:65535", "h:65535", ""},
      {"h:65536", "", "invalid port", "number too large to fit in target type"},
      {"h:-1", "", "invalid port", "invalid digit found in string"},
      {"h:+443", "h:+443", ""},
      {"h:00080", "h:00080", ""},
      {"H\"q:1", "H\"q:1", ""},
      {"a\"b", "", "\"a\\\"b\": expected host:port (missing port)"},
  };
  for (const auto& c : cases) {
    auto r = parse_host_port(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.input << ": " << r.error().message();
      EXPECT_EQ(*r, c.result);
      continue;
    }
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.error) << c.input;
    // message() is only the outermost text, so the number parser's reason has to be compared
    // separately.
    EXPECT_EQ(r.error().causes(),
              c.cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cause})
        << c.input;
  }
}

TEST(PemFiles, CertificatesAndKeysOfEachKind) {
  TempDir dir;
  openssl_cert(dir / "a.pem", dir / "a.key", "ec -pkeyopt ec_paramgen_curve:P-256", 5);
  openssl_cert(dir / "b.pem", dir / "b.key", "rsa:2048", 5);
  // A key first, then two certificates.
  spit(dir / "mixed.pem", slurp(dir / "a.key") + slurp(dir / "a.pem") + slurp(dir / "b.pem"));
  // The key at the front of the file must be skipped, leaving a count of two certificates.
  auto certs = read_certs(dir / "mixed.pem");
  ASSERT_TRUE(certs) << certs.error().message();
  EXPECT_EQ(certs->size(), 2u);
  auto key = read_key(dir / "mixed.pem");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kind, PrivateKeyDer::Kind::Pkcs8);

  // The two commands rewrite the generated keys in the older forms of their algorithms, SEC1 for
  // EC and PKCS#1 for RSA. In these expressions "/" binds tighter than "+", so each path is joined
  // before the command text is put together.
  sh("openssl ec -in '" + dir / "a.key" + "' -out '" + dir / "sec1.key" + "' 2>/dev/null");
  sh("openssl rsa -traditional -in '" + dir / "b.key" + "' -out '" + dir / "pkcs1.key" + "' 2>/dev/null");
  ASSERT_EQ(read_key(dir / "sec1.key")->kind, PrivateKeyDer::Kind::Sec1);
  ASSERT_EQ(read_key(dir / "pkcs1.key")->kind, PrivateKeyDer::Kind::Pkcs1);

  // A file that holds only a key gives an error, not an empty list.
  auto none = read_certs(dir / "a.key");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no certs found in " + dir / "a.key");
  auto no_key = read_key(dir / "a.pem");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "no private key found");
  EXPECT_FALSE(read_certs(dir / "missing.pem"));
  // "!" is outside the base64 alphabet, so the block has proper markers but a body that cannot be
  // decoded.
  spit(dir / "bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(read_certs(dir / "bad.pem"));
}

TEST(TlsServerConfig, OffersH2BeforeHttp11) {
  TempDir dir;
  openssl_cert(dir / "c.pem", dir / "k.pem", "ec -pkeyopt ec_paramgen_curve:P-256", 5);
  vostrel_config::VostrelConfig cfg;
  // The paths must be set before the configuration is built, since its path accessors stop the
  // process when nothing is resolved.
  cfg.tls.set_resolved_paths(dir / "c.pem", dir / "k.pem");
  auto server = build_tls_server_config(cfg);
  ASSERT_TRUE(server) << server.error().message();

  // One handshake in memory per client offer; the server's preference decides.
  struct Case {
    std::string client_offer;
    std::string expected;
  };
  // An ALPN offer puts a length byte before each name: 1 + 8 for http/1.1 and 1 + 2 for h2 make 12
  // bytes. The first client lists http/1.1 first, so getting h2 proves that the server's order
  // wins.
  const Case cases[] = {{std::string("\x08http/1.1\x02h2", 12), "h2"},
                        {std::string("\x08http/1.1", 9), "http/1.1"}};
  for (const auto& c : cases) {
    // A new client context does not verify the peer by default, which lets the self-signed
    // certificate through.
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(cctx, reinterpret_cast<const unsigned char*>(c.client_offer.data()),
                            static_cast<unsigned>(c.client_offer.size()));
    std::string alpn;
    // A non-fatal check, so the client context is still freed below when the handshake fails.
    EXPECT_TRUE(handshake(cctx, server->get(), &alpn));
    EXPECT_EQ(alpn, c.expected);
    SSL_CTX_free(cctx);
  }
}

}  // namespace
