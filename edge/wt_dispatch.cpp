/*
 * Routes each WebTransport session of one listener to a service by its request path.
 * run_wt_dispatch gives wt_endpoint::serve a handler, which starts handle_wt_connection for each
 * accepted session; that awaits the request and moves it, with the matching context, into the
 * service's entry. Failures come back as Result values, which serve's completion callback logs.
 */
#include "edge/wt_dispatch.hpp"

#include <string>
#include <utility>

#include "common/log.hpp"
#include "edge/paths.hpp"
#include "edge/wt_endpoint.hpp"
#include "net/webtransport/session_limits.hpp"
#include "subscribe/server.hpp"
#include "video/server.hpp"
#include "voice/server.hpp"

namespace vostrel_server::wt_dispatch {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kDispatchTarget = "vostrel_server::wt_dispatch";

ErrorChain chain(const wt::Error& error, std::string_view context) {
  // Only the message text goes into the chain; the kind and code of the transport error end here.
  return ErrorChain(error.message()).context(std::string(context));
}

}  // namespace

asio::awaitable<Result<void>> handle_wt_connection(wt::IncomingSession incoming, Services services) {
  auto request = co_await incoming.request();
  if (!request) co_return std::unexpected(chain(request.error(), "WebTransport handshake"));
  // A string of its own, since the branches below move the request away.
  std::string path = request->path();
  if (paths::is_subscribe_path(path)) {
    co_return co_await vostrel_subscribe::serve_webtransport_request(std::move(*request),
                                                                     std::move(services.subscribe));
  }
  if (paths::is_voice_path(path)) {
    co_return co_await vostrel_voice::serve_webtransport_request(std::move(*request), std::move(services.voice));
  }
  // The video service routes camera and screenshare paths itself.
  if (paths::is_video_path(path) || paths::is_screenshare_path(path)) {
    co_return co_await vostrel_video::serve_webtransport_request(std::move(*request), std::move(services.video));
  }
  co_return vostrel_common::fail("unknown WebTransport request path: " + path);
}

asio::awaitable<Result<void>> run_wt_dispatch(wt::TlsIdentity identity, SocketAddress https_bind, Services services) {
  // One listener carries every service, so these limits, read from the subscribe configuration,
  // also hold for voice and video sessions.
  auto limits = wt::session_limits(services.subscribe.config.webtransport, wt::ListenerPlace::edge);
  // The lambda is no coroutine: it passes a copy of its captured services by value, so the
  // session's coroutine frame owns them and moving one context out leaves later sessions
  // untouched.
  wt_endpoint::SessionHandler handle = [services](wt::IncomingSession incoming) {
    return handle_wt_connection(std::move(incoming), services);
  };
  // Built outside the co_await: GCC 12 frees a temporary there twice.
  auto serve = wt_endpoint::serve(std::move(identity), std::move(https_bind), kDispatchTarget,
                                  "WebTransport listener started (server dispatch)", std::move(handle),
                                  std::move(limits), wt_endpoint::SessionSpan::connection);
  co_return co_await std::move(serve);
}

}  // namespace vostrel_server::wt_dispatch
