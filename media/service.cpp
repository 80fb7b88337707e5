/*
 * Brings up what a media service runs on and takes in its sessions. open_service opens the
 * database pool and the broker side in turn, starts the queue consumer and returns everything as
 * one ServiceContext; the first step that fails ends it with an error. open_endpoint makes the TLS
 * listener, and accept_request uses the context's configuration to turn a request into an accepted
 * session. Errors of the WebTransport library pass through chain, which adds the step that failed.
 */
#include "media/service.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/streaming_auth.hpp"
#include "common/instance_id.hpp"
#include "common/runtime.hpp"
#include "db/from_config.hpp"
#include "media/host_queue.hpp"
#include "net/webtransport/session_limits.hpp"

namespace vostrel_media {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

ErrorChain chain(const wt::Error& error, std::string_view context) {
  return ErrorChain(error.message()).context(std::string(context));
}

// Path and session URI are worked out before the accept, so the request is logged even when
// accepting it then fails. The URI is kept with the session because the later permission check
// needs it.
asio::awaitable<Result<AcceptedRequest>> accept_request(wt::SessionRequest request, const ServiceContext& context,
                                                       std::string_view log_target) {
  std::string path = request.path();
  std::string session_uri =
      vostrel_auth::streaming_auth::webtransport_session_uri_from_request(context.config, request.authority(), path);
  vostrel_common::log::info(log_target, "accepted WebTransport request",
                            {{"path", path}, {"session_uri", session_uri}});
  auto session = co_await request.accept();
  if (!session) co_return std::unexpected(chain(session.error(), "accept WebTransport connection"));
  co_return AcceptedRequest{std::move(path), std::move(session_uri), std::move(*session)};
}

// Lays the configured clocks over the defaults of DriverTimings: each value_or falls back to the
// field's own initial value, so a clock left out of the configuration changes nothing.
DriverTimings driver_timings(const vostrel_config::MediaClocks& clocks) {
  DriverTimings timings;
  timings.ping_interval = clocks.ping_interval.value_or(timings.ping_interval);
  timings.pong_window = clocks.pong_window.value_or(timings.pong_window);
  timings.liveness_timeout = clocks.liveness_timeout.value_or(timings.liveness_timeout);
  timings.hangup_delay = clocks.hangup_delay.value_or(timings.hangup_delay);
  return timings;
}

asio::awaitable<Result<ServiceContext>> open_service(vostrel_config::VostrelConfig config, ServiceOptions options) {
  // Names the service in broker errors, for example "voicehost rabbitmq".
  const std::string host_context = options.host + " rabbitmq";
  auto registry = std::make_shared<ConnectionRegistry>(options.registry_log_target);
  auto sessions = std::make_shared<MediaSessionRegistry>(options.kind, options.session_log_target);
  auto pool = vostrel_db::create_pool(config);
  if (!pool) {
    vostrel_common::log::error(options.log_target, "postgres pool unavailable", {{"error", pool.error().text()}});
    co_return vostrel_common::fail("postgres pool unavailable: " + pool.error().text());
  }
  // This connection is used three times: for the publish channel, for the events producer and for
  // the queue consumer.
  auto connection = co_await vostrel_events::amqp::Connection::open(config.rabbitmq.url);
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()).context("rabbitmq connection").context(host_context));
  }
  auto channel = co_await vostrel_events::PublishChannel::open(*connection);
  if (!channel) co_return std::unexpected(std::move(channel.error()).context(host_context));
  auto producer = co_await vostrel_events::ChannelEventsProducer::from_connection(*connection);
  if (!producer) co_return std::unexpected(std::move(producer.error()).context("events producer"));
  // The same id names the queue and goes into the context, where joins record it with their
  // sessions; the two must agree for close requests to reach this instance.
  auto instance_id = std::make_shared<const std::string>(vostrel_common::instance_identity(options.configured_instance_id));
  vostrel_common::log::info(options.log_target, options.kind + " instance id", {{options.kind + "_instance_id", *instance_id}});
  // The queue is built before the call: GCC 12 leaves a braced temporary argument in this frame
  // when the same call co_awaits, and the consumer would read it after this frame is gone.
  auto executor = co_await asio::this_coro::executor;
  HostQueue queue{options.host, *instance_id, options.host_log_target};
  // Must come before the return below, which moves the connection and the registry away. The
  // consumer gets its own shared pointers, so it works on the same registry as the connections
  // served through the context.
  spawn_host_queue_consumer(executor, *connection, registry, std::move(queue));
  co_return ServiceContext{std::move(config),
                           std::move(*pool),
                           HostRabbitmq{std::move(*connection), std::move(*channel)},
                           std::move(*producer),
                           std::move(sessions),
                           std::move(registry),
                           std::move(instance_id),
                           std::make_shared<vostrel_auth::dpop::SharedReplaySet>(),
                           options.timings,
                           std::make_shared<vostrel_common::RelayInboxes>()};
}

asio::awaitable<Result<wt::ServerEndpoint>> open_endpoint(const vostrel_config::VostrelConfig& config,
                                                          const BindAddress& bind, std::string_view log_target) {
  auto identity =
      wt::TlsIdentity::load_pem_files(std::string(config.tls.cert_path()), std::string(config.tls.key_path()));
  if (!identity) co_return std::unexpected(chain(identity.error(), "load TLS identity from PEM files"));
  // Taken while the identity is still here; it is moved into the server configuration further
  // down.
  auto digest = identity->leaf_digest();
  if (!digest) co_return std::unexpected(chain(digest.error(), "load TLS identity from PEM files"));
  vostrel_common::log::info(log_target, "leaf certificate SHA-256 digest",
                            {{"cert_digest", fmt::format("{}", *digest)}});
  wt::ServerConfig server_config;
  // The IPv6 wildcard address; of bind, the port alone is used.
  server_config.bind_address = "::";
  server_config.port = bind.port;
  server_config.identity = std::move(*identity);
  server_config.transport.keep_alive = std::chrono::seconds(3);
  server_config.limits = wt::session_limits(config.webtransport, wt::ListenerPlace::behind_router);
  // One socket per worker of the process.
  auto endpoint = wt::ServerEndpoint::create(
      vostrel_common::runtime::listening_executors(co_await asio::this_coro::executor), std::move(server_config));
  // A failure to create the listener is returned to the caller with its context, like the identity
  // errors above.
  if (!endpoint) co_return std::unexpected(chain(endpoint.error(), "WebTransport server endpoint"));
  co_return std::move(*endpoint);
}

}  // namespace vostrel_media
