#pragma once
// The edge's two TCP listeners: the HTTP redirect port and the HTTPS port (which also redirects
// cleartext HTTP), and the routing of every HTTPS request to the client configuration document,
// the API service or the static web UI.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error_chain.hpp"
#include "net/http/message.hpp"
#include "launch/config.hpp"
#include "edge/state.hpp"

namespace vostrel_server::http {

using SharedState = std::shared_ptr<const state::AppState>;

// Both listeners end only with the error of a failed bind or accept.
boost::asio::awaitable<vostrel_common::Result<void>> run_http_redirect(SharedState state);
boost::asio::awaitable<vostrel_common::Result<void>> run_https_proxy(SharedState state,
                                                                     config::SslContext tls);

// Cleartext HTTP/1.x on an accepted stream, every request answered by https_redirect_handler
// with the HTTPS port of `https_bind`. A failed connection is logged, not returned.
boost::asio::awaitable<void> serve_cleartext_http_connection(boost::asio::ip::tcp::socket socket,
                                                             SharedState state);

// 308 to the same host over HTTPS, or the client configuration document.
vostrel_net::http::Response https_redirect_handler(const vostrel_net::http::Request& request,
                                                   const state::AppState& state, std::uint16_t https_port);

// 502 "upstream failure" for a failed API hop, logged as a warning with the chain of causes.
vostrel_net::http::Response upstream_failure(const vostrel_common::ErrorChain& error);

// Never fails: a failed API hop answers 502 "upstream failure".
boost::asio::awaitable<vostrel_net::http::Response> proxy_http_request(vostrel_net::http::Request request,
                                                                       SharedState state);

}  // namespace vostrel_server::http
