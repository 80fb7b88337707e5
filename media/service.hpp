#pragma once
// The start-up of a media service: its database pool, broker connection, close-request channel,
// events producer, instance id and instance queue consumer (open_service), and the listener of its
// run mode (listen), which serves every session on a strand of the worker that received it, in its
// log span "session" with the session's number, with the service's entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/chain_text.hpp"
#include "common/error_chain.hpp"
#include "common/log.hpp"
#include "common/log_span.hpp"
#include "config/vostrel_config.hpp"
#include "media/context.hpp"
#include "net/webtransport/webtransport.hpp"

namespace vostrel_media {

struct BindAddress {
  std::string text;
  std::uint16_t port = 0;
};

struct ServiceOptions {
  std::string kind;                                 // "voice": log texts and field names
  std::string host;                                 // the instance queue's prefix, "voicehost"
  std::optional<std::string> configured_instance_id;
  std::string session_log_target;                   // the session registry's log module
  std::string registry_log_target;                  // the connection registry's
  std::string host_log_target;                      // the instance queue consumer's
  std::string log_target;                           // the start-up's and the listener's
  DriverTimings timings;
};

// The configured clocks over the defaults.
DriverTimings driver_timings(const vostrel_config::MediaClocks& clocks);

boost::asio::awaitable<vostrel_common::Result<ServiceContext>> open_service(vostrel_config::VostrelConfig config,
                                                                            ServiceOptions options);

// The WebTransport endpoint on the port of `bind` on all interfaces, with the configured TLS
// identity: a socket on every worker of the process.
boost::asio::awaitable<vostrel_common::Result<vostrel_net::webtransport::ServerEndpoint>> open_endpoint(
    const vostrel_config::VostrelConfig& config, const BindAddress& bind, std::string_view log_target);

vostrel_common::ErrorChain chain(const vostrel_net::webtransport::Error& error, std::string_view context);

// A session request of a media service, accepted: its path, the session URI its token is
// checked against, and the session.
struct AcceptedRequest {
  std::string path;
  std::string session_uri;
  vostrel_net::webtransport::Session session;
};
// Logs "accepted WebTransport request" with the path and session URI, then accepts the session.
boost::asio::awaitable<vostrel_common::Result<AcceptedRequest>> accept_request(
    vostrel_net::webtransport::SessionRequest request, const ServiceContext& context, std::string_view log_target);

template <class Context>
using ServeRequest = boost::asio::awaitable<vostrel_common::Result<void>> (*)(vostrel_net::webtransport::SessionRequest,
                                                                             Context);

// Waits for the session's request and serves it; how it ended is logged.
template <class Context>
boost::asio::awaitable<void> accept_session(vostrel_net::webtransport::IncomingSession incoming, Context context,
                                            ServeRequest<Context> serve, std::string_view log_target) {
  vostrel_common::log::info(log_target, "waiting for connection request");
  vostrel_common::Result<void> result;
  auto request = co_await incoming.request();
  if (!request) {
    result = std::unexpected(chain(request.error(), "WebTransport handshake"));
  } else {
    result = co_await serve(std::move(*request), std::move(context));
  }
  if (!result) {
    vostrel_common::log::info(log_target, "connection ended: " + vostrel_common::one_line(result.error()));
  }
}

// Listens and serves every session on a task of its own; returns only when the listener cannot be
// set up or accept fails. Logs "<kind> WebTransport server listening (HTTP/3)" once it listens;
// `log_target` is a static text.
template <class Context>
boost::asio::awaitable<vostrel_common::Result<void>> listen(Context context, BindAddress bind, std::string_view kind,
                                                            ServeRequest<Context> serve, std::string_view log_target) {
  namespace asio = boost::asio;
  auto endpoint = co_await open_endpoint(context.config, bind, log_target);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  vostrel_common::log::info(log_target, std::string(kind) + " WebTransport server listening (HTTP/3)",
                            {{"bind_address", bind.text}});
  for (std::uint64_t counter = 0;; ++counter) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return std::unexpected(chain(incoming.error(), "WebTransport accept"));
    // Each session on a strand of the worker whose socket received it, so that its packets and
    // its driver stay on one thread; a call's members on other workers are reached through their
    // queues. All it logs carries its span.
    auto strand = asio::make_strand(incoming->executor());
    asio::co_spawn(vostrel_common::log::with_span(
                       std::move(strand), vostrel_common::log::make_span(spdlog::level::info, log_target, "session",
                                                                         {{"id", std::to_string(counter)}})),
                   accept_session<Context>(std::move(*incoming), context, serve, log_target), asio::detached);
  }
}

}  // namespace vostrel_media
