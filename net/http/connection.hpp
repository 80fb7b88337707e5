#pragma once
// Internal to the listener: the two protocol front ends over an accepted TLS stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <string>

#include "net/http/server.hpp"

namespace vostrel_net::http::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct ConnectionContext {
  const Service& service;
  const ServerSettings& settings;
  std::string remote_addr;
};

// Serves HTTP/1.1 requests until the peer closes, a timeout passes or a request asks to close.
boost::asio::awaitable<void> serve_http1(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                         const ConnectionContext& context);

// Serves one HTTP/2 connection; `buffer` holds bytes already read (the client preface may be
// among them). Returns once the session is over and every request task has finished.
boost::asio::awaitable<void> serve_http2(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                         const ConnectionContext& context);

}  // namespace vostrel_net::http::detail
