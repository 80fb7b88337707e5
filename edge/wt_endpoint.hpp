#pragma once
// The edge's WebTransport endpoint, shared by the router's relay and the standalone mode's
// dispatcher: the listening socket, the accept loop and one task per session.

#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "common/error_chain.hpp"
#include "net/webtransport/webtransport.hpp"
#include "launch/cli.hpp"

namespace vostrel_server::wt_endpoint {

// A strand of its own on the runtime's executor (not nested in the caller's strand, so that tasks
// still spread over threads): the awaitable operators that race a task's loops must not run on
// several threads at once.
boost::asio::strand<boost::asio::any_io_executor> own_strand(const boost::asio::any_io_executor& executor);

using SessionHandler = std::function<boost::asio::awaitable<vostrel_common::Result<void>>(
    vostrel_net::webtransport::IncomingSession)>;

// Whether a session's task runs in the span "connection" with the session's number, as the
// services' own listeners run theirs (the sessions that the edge serves itself).
enum class SessionSpan { none, connection };

// Listens on UDP "::" (dual stack) at the port of `https_bind` (keep-alive 3 s, idle timeout
// 30 s, `limits` before authentication), logs INFO `started` with `bind` under `target`, and runs
// `handle` for every session in a task of its own; an error it returns is logged as WARN
// "WebTransport connection failed". Ends only with the error of creating the endpoint, under
// "WebTransport server endpoint". `target` and `started` must outlive the endpoint.
boost::asio::awaitable<vostrel_common::Result<void>> serve(vostrel_net::webtransport::TlsIdentity identity,
                                                           SocketAddress https_bind, std::string_view target,
                                                           std::string_view started, SessionHandler handle,
                                                           vostrel_net::webtransport::SessionLimits limits,
                                                           SessionSpan span = SessionSpan::none);

}  // namespace vostrel_server::wt_endpoint
