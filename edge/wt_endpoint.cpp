/*
 * Opens a WebTransport server endpoint and loops over its accepts, starting one task per session.
 * The loop never awaits those tasks, so a slow or failed session neither delays nor ends
 * accepting; each outcome reaches a callback that only logs. Every task gets a new strand, built
 * on the executor of its incoming session.
 */
#include "edge/wt_endpoint.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/log_span.hpp"
#include "common/runtime.hpp"

namespace vostrel_server::wt_endpoint {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using vostrel_common::Result;

asio::strand<asio::any_io_executor> own_strand(const asio::any_io_executor& executor) {
  // A strand passed in is unwrapped by one level: from a strand over a pool's executor comes a
  // second strand over that pool, so the two can run in parallel. Any other executor is wrapped as
  // it is.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

asio::awaitable<Result<void>> serve(wt::TlsIdentity identity, SocketAddress https_bind, std::string_view target,
                                    std::string_view started, SessionHandler handle, wt::SessionLimits limits,
                                    SessionSpan span) {
  wt::ServerConfig config;
  config.bind_address = "::";
  config.port = https_bind.port;
  config.identity = std::move(identity);
  // Ten intervals of 3 s fit into the 30 s idle timeout, so a quiet but living connection stays
  // open.
  config.transport.keep_alive = std::chrono::seconds(3);
  config.transport.idle_timeout = std::chrono::seconds(30);
  config.limits = std::move(limits);
  // One socket per worker; each session is served on the worker whose socket received it.
  auto executors = vostrel_common::runtime::listening_executors(co_await asio::this_coro::executor);
  auto endpoint = wt::ServerEndpoint::create(executors, std::move(config));
  if (!endpoint) {
    co_return std::unexpected(vostrel_common::ErrorChain(endpoint.error().message()).context("WebTransport server endpoint"));
  }
  vostrel_common::log::info(target, started, {{"bind", https_bind.to_string()}});
  // Counts accepted sessions from 0; the number is used only with SessionSpan::connection.
  for (std::uint64_t counter = 0;; ++counter) {
    auto incoming = co_await endpoint->accept();
    // Only a closed endpoint stops accepting, and nothing here closes it.
    if (!incoming) {
      co_return std::unexpected(
          vostrel_common::ErrorChain(incoming.error().message()).context("WebTransport server endpoint"));
    }
    // Taken before the spawn, whose arguments have no fixed evaluation order: the move of the
    // session could otherwise come first.
    auto strand = own_strand(incoming->executor());
    auto ended = [target](std::exception_ptr ep, Result<void> result) {
      // The exception is tested first, because co_spawn then passes a default-constructed result,
      // which would look like success.
      if (ep) {
        vostrel_common::log::warn(target, "WebTransport connection failed", {{"error", "session task ended abnormally"}});
      } else if (!result) {
        vostrel_common::log::warn(target, "WebTransport connection failed", {{"error", result.error().message()}});
      }
    };
    if (span == SessionSpan::connection) {
      asio::co_spawn(vostrel_common::log::with_connection_span(std::move(strand), target, counter),
                     handle(std::move(*incoming)), std::move(ended));
    } else {
      asio::co_spawn(std::move(strand), handle(std::move(*incoming)), std::move(ended));
    }
  }
}

}  // namespace vostrel_server::wt_endpoint
