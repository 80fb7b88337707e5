#pragma once
// The edge's shared, read-only state and its outbound clients: the pooled HTTPS client of the
// API hop with the certificate verifier of its TLS context, and the WebTransport client.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/error_chain.hpp"
#include "net/http/client.hpp"
#include "net/http/server.hpp"
#include "net/rest/router.hpp"
#include "net/webtransport/webtransport.hpp"
#include "launch/cli.hpp"
#include "launch/config.hpp"

namespace vostrel_server::state {

// Decides whether a server's certificate chain is accepted. Implementations are stateless or
// immutable and safe to call from any thread.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  // `chain` holds the DER certificates as the server sent them, leaf first.
  virtual bool verify_server_cert(std::span<const std::vector<std::uint8_t>> chain,
                                  std::string_view server_name) const = 0;
  // TLS signature scheme code points offered to the server, in preference order.
  virtual std::vector<std::uint16_t> supported_verify_schemes() const {
    return {0x0403, 0x0807, 0x0804};  // ECDSA P-256 SHA-256, Ed25519, RSA-PSS SHA-256
  }
  virtual std::string debug() const = 0;
};

// Accepts every certificate for every name: the router's hop to backends that present
// self-signed development certificates. Encrypts, does not authenticate.
class NoVerifier final : public ServerCertVerifier {
 public:
  bool verify_server_cert(std::span<const std::vector<std::uint8_t>>, std::string_view) const override {
    return true;
  }
  std::string debug() const override { return "NoVerifier"; }
};

// Accepts exactly one leaf certificate (by its DER bytes): the standalone mode's hop to its own API
// service, which serves the same certificate file as this process.
class PinnedLeafVerifier final : public ServerCertVerifier {
 public:
  explicit PinnedLeafVerifier(std::vector<std::uint8_t> leaf_der) : leaf_(std::move(leaf_der)) {}
  bool verify_server_cert(std::span<const std::vector<std::uint8_t>> chain, std::string_view) const override {
    return !chain.empty() && chain.front() == leaf_;
  }
  std::string debug() const override { return "PinnedLeafVerifier"; }

 private:
  std::vector<std::uint8_t> leaf_;
};

// The pooled HTTPS client of the API hop, shared by every request. Its TLS side: TLS 1.2 and 1.3,
// server certificates judged by `verifier` only, no client certificate, no ALPN (HTTP/1.1 only),
// signature schemes limited to the verifier's list. Idle connections are dropped after 90 s.
struct HttpClient {
  std::shared_ptr<const ServerCertVerifier> verifier;
  vostrel_net::http::Client pool;  // holds the TLS context: pool.tls_context()
};

// Cannot fail short of memory exhaustion (then it aborts).
std::shared_ptr<const HttpClient> build_http_client(std::shared_ptr<const ServerCertVerifier> verifier);

// Settings of the router's WebTransport client endpoint: an ephemeral port on the unspecified
// address, certificate validation off. A backend that dies without closing is noticed within a few
// seconds: keep-alive packets go out every second and a connection that hears nothing for
// `idle_timeout` ends (the shorter of both sides' idle timeouts holds); a backend that does not
// answer a new connection fails it after `handshake_timeout`.
struct WtClientConfig {
  SocketAddress bind{"::", 0, true};
  bool validate_certificates = false;
  std::chrono::milliseconds keep_alive{1'000};
  std::chrono::milliseconds idle_timeout{5'000};
  std::chrono::milliseconds handshake_timeout{5'000};
};
WtClientConfig build_wt_client_config();

// The router's one WebTransport client endpoint, shared by every relayed session; connects
// through it run concurrently.
struct WtClient {
  explicit WtClient(vostrel_net::webtransport::ClientEndpoint ep) : endpoint(std::move(ep)) {}
  vostrel_net::webtransport::ClientEndpoint endpoint;
};
// Binds the endpoint on `executor` at `config.bind`; backends' certificates are not validated.
// Fails under "create webtransport client endpoint" (for example when no UDP socket can be bound).
vostrel_common::Result<std::shared_ptr<WtClient>> create_wt_client(boost::asio::any_io_executor executor,
                                                                   const WtClientConfig& config);

// What the edge's HTTP listeners allow a client, so that quiet or slow connections cannot take
// every descriptor: the wait for a connection's first byte, the server settings of its TLS and HTTP
// serving (handshake, idle and head deadlines, and `body_timeout` for a whole request body), and
// the connections one source address may hold open on one listener.
struct EdgeLimits {
  std::chrono::milliseconds first_byte{10'000};
  vostrel_net::http::ServerSettings http;
  std::size_t connections_per_address = 256;
};

struct AppState {
  std::shared_ptr<const HttpClient> http_client;
  std::string api_upstream;
  std::string subscribe_upstream;
  std::string voice_upstream;
  std::string video_upstream;
  EdgeArgs edge_args;
  std::shared_ptr<WtClient> wt_client;  // router only
  std::optional<std::array<std::uint8_t, 32>> leaf_cert_digest;
  EdgeLimits limits;
  // The API operations that take multipart/form-data bodies; any other is refused one on its head.
  std::vector<vostrel_net::rest::RouteKey> multipart_routes;
};

}  // namespace vostrel_server::state
