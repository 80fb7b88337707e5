#include "server/src/wt_dispatch.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "server/src/paths.hpp"
#include "subscribe/server.hpp"

namespace vostrel_server::wt_dispatch {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kTarget = "vostrel_server::wt_dispatch";

ErrorChain chain(const wt::Error& error, std::string_view context) {
  return ErrorChain(error.message()).context(std::string(context));
}

}  // namespace

asio::awaitable<Result<void>> handle_wt_connection(wt::IncomingSession incoming, Services services) {
  auto request = co_await incoming.request();
  if (!request) co_return std::unexpected(chain(request.error(), "WebTransport handshake"));
  std::string path = request->path();
  if (paths::is_subscribe_path(path)) {
    co_return co_await vostrel_subscribe::serve_webtransport_request(std::move(*request),
                                                                     std::move(services.subscribe));
  }
  // Voice, video and screenshare have no service in this tree yet: their sessions are released
  // unanswered like any unknown path, with an error that says why.
  if (paths::is_voice_path(path)) co_return vostrel_common::fail("voice service is not built yet: " + path);
  if (paths::is_video_path(path) || paths::is_screenshare_path(path)) {
    co_return vostrel_common::fail("video service is not built yet: " + path);
  }
  co_return vostrel_common::fail("unknown WebTransport request path: " + path);
}

asio::awaitable<Result<void>> run_wt_dispatch(wt::TlsIdentity identity, SocketAddress https_bind, Services services) {
  wt::ServerConfig config;
  config.bind_address = "::";
  config.port = https_bind.port;
  config.identity = std::move(identity);
  config.transport.keep_alive = std::chrono::seconds(3);
  config.transport.idle_timeout = std::chrono::seconds(30);
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = wt::ServerEndpoint::create(executor, std::move(config));
  if (!endpoint) co_return std::unexpected(chain(endpoint.error(), "WebTransport server endpoint"));
  vostrel_common::log::info(kTarget, "WebTransport listener started (server dispatch)",
                            {{"bind", https_bind.to_string()}});
  // Strands come from the runtime's executor, not from a strand of the caller, so that sessions
  // spread over threads; each session's entry races its waits on one thread at a time.
  asio::any_io_executor inner = executor;
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) inner = strand->get_inner_executor();
  for (;;) {
    auto incoming = co_await endpoint->accept();
    // Only a closed endpoint stops accepting, and nothing here closes it.
    if (!incoming) co_return std::unexpected(chain(incoming.error(), "WebTransport server endpoint"));
    asio::co_spawn(asio::make_strand(inner), handle_wt_connection(std::move(*incoming), services),
                   [](std::exception_ptr ep, Result<void> result) {
                     if (ep) {
                       vostrel_common::log::warn(kTarget, "WebTransport connection failed",
                                                 {{"error", "session task ended abnormally"}});
                     } else if (!result) {
                       vostrel_common::log::warn(kTarget, "WebTransport connection failed",
                                                 {{"error", result.error().message()}});
                     }
                   });
  }
}

}  // namespace vostrel_server::wt_dispatch
