#pragma once
// The `router` run mode: the edge alone, in front of separately run services.

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "launch/cli.hpp"
#include "edge/state.hpp"
#include "server/src/tls.hpp"

namespace vostrel_server::router_mode {

// The start-up of the edge up to its shared state: validated upstreams, the relay's TLS identity,
// the TLS server configuration of the proxy and the outbound clients (the WebTransport client
// endpoint bound on `executor`). Errors: the option name over parse_host_port's message, "load TLS
// identity" over a PEM failure, build_tls_server_config's chain, "create webtransport client endpoint".
struct Edge {
  std::shared_ptr<const state::AppState> state;
  config::SslContext tls_server;
  vostrel_net::webtransport::TlsIdentity identity;
};
vostrel_common::Result<Edge> build_edge(const RouterArgs& args, const vostrel_config::VostrelConfig& cfg,
                                        std::optional<tls::Digest> leaf_cert_digest,
                                        boost::asio::any_io_executor executor);

boost::asio::awaitable<vostrel_common::Result<void>> run(RouterArgs args);

}  // namespace vostrel_server::router_mode
