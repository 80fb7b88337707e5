#pragma once
// The standalone mode's WebTransport endpoint: each session, handshake complete but unanswered,
// goes to the in-process service that its path names; that service answers and runs it.

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "net/webtransport/webtransport.hpp"
#include "launch/cli.hpp"
#include "subscribe/context.hpp"
#include "video/context.hpp"
#include "voice/context.hpp"

namespace vostrel_server::wt_dispatch {

// The real-time services' contexts, cloned per session.
struct Services {
  vostrel_subscribe::SubscribeServerContext subscribe;
  vostrel_voice::VoiceServerContext voice;
  vostrel_video::VideoServerContext video;
};

// Completes the session's handshake and hands the request to the service of its path; returns
// that entry's result. An unknown path fails with "unknown WebTransport request path: <path>" and
// the request is released unanswered.
boost::asio::awaitable<vostrel_common::Result<void>> handle_wt_connection(
    vostrel_net::webtransport::IncomingSession incoming, Services services);

// Listens on UDP "::" (dual stack) at the port of `https_bind` and dispatches every session in a
// task of its own; a failed session is logged as WARN "WebTransport connection failed". Ends only
// with the error of creating the endpoint, under "WebTransport server endpoint".
boost::asio::awaitable<vostrel_common::Result<void>> run_wt_dispatch(vostrel_net::webtransport::TlsIdentity identity,
                                                                     SocketAddress https_bind, Services services);

}  // namespace vostrel_server::wt_dispatch
