#include "video/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/streaming_auth.hpp"
#include "common/chain_text.hpp"
#include "common/instance_id.hpp"
#include "common/log.hpp"
#include "db/from_config.hpp"
#include "video/driver.hpp"
#include "video/path.hpp"
#include "video/screenshare/driver.hpp"
#include "video/videohost.hpp"

namespace vostrel_video {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kTarget = "vostrel_video::server";

ErrorChain chain(const wt::Error& error, std::string_view context) {
  return ErrorChain(error.message()).context(std::string(context));
}

}  // namespace

asio::awaitable<Result<VideoServer>> VideoServer::from_config(vostrel_config::VostrelConfig config) {
  auto registry = std::make_shared<ConnectionRegistry>();
  auto sessions = std::make_shared<MediaSessionRegistry>("video", "vostrel_video::video::session_registry");
  auto pool = vostrel_db::create_pool(config);
  if (!pool) {
    vostrel_common::log::error(kTarget, "postgres pool unavailable", {{"error", pool.error().text()}});
    co_return vostrel_common::fail("postgres pool unavailable: " + pool.error().text());
  }
  auto connection = co_await vostrel_events::amqp::Connection::open(config.rabbitmq.url);
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()).context("rabbitmq connection").context("videohost rabbitmq"));
  }
  auto channel = co_await (*connection)->open_channel();
  if (!channel) {
    co_return std::unexpected(
        std::move(channel.error()).context("rabbitmq publish channel").context("videohost rabbitmq"));
  }
  auto producer = co_await vostrel_events::ChannelEventsProducer::from_connection(*connection);
  if (!producer) co_return std::unexpected(std::move(producer.error()).context("events producer"));
  auto instance_id = std::make_shared<const std::string>(vostrel_common::instance_identity(config.video.instance_id));
  vostrel_common::log::info(kTarget, "video instance id", {{"video_instance_id", *instance_id}});
  spawn_videohost_consumer(co_await asio::this_coro::executor, *connection, registry, *instance_id);
  VideoServerContext context{std::move(config),
                             std::move(*pool),
                             VideohostRabbitmq{std::move(*connection), std::move(*channel)},
                             std::move(*producer),
                             std::move(sessions),
                             std::make_shared<screenshare::ScreenshareViewerRegistry>(),
                             std::move(registry),
                             std::move(instance_id),
                             std::make_shared<vostrel_auth::dpop::SharedReplaySet>(),
                             DriverTimings{},
                             FrameLimits{}};
  co_return VideoServer(std::move(context));
}

asio::awaitable<Result<void>> serve_webtransport_request(wt::SessionRequest request, VideoServerContext context) {
  std::string path = request.path();
  std::string session_uri =
      vostrel_auth::streaming_auth::webtransport_session_uri_from_request(context.config, request.authority(), path);
  vostrel_common::log::info(kTarget, "accepted WebTransport request", {{"path", path}, {"session_uri", session_uri}});
  auto session = co_await request.accept();
  if (!session) co_return std::unexpected(chain(session.error(), "accept WebTransport connection"));
  if (auto share = parse_screenshare_path(path)) {
    co_return co_await screenshare::start_screenshare_connection(std::move(context), std::move(session_uri),
                                                                 std::move(*share), std::move(*session));
  }
  auto ids = parse_video_path(path);
  if (!ids) co_return vostrel_common::fail("Could not extract path parameters");
  co_return co_await start_video_connection(std::move(context), std::move(session_uri), std::move(*session),
                                            ids->first, ids->second);
}

asio::awaitable<void> accept_webtransport_session(wt::IncomingSession incoming, VideoServerContext context,
                                                  std::uint64_t id) {
  const std::string span_id = std::to_string(id);
  vostrel_common::log::info(kTarget, "waiting for connection request", {{"id", span_id}});
  Result<void> result;
  auto request = co_await incoming.request();
  if (!request) {
    result = std::unexpected(chain(request.error(), "WebTransport handshake"));
  } else {
    result = co_await serve_webtransport_request(std::move(*request), std::move(context));
  }
  if (!result) {
    vostrel_common::log::info(kTarget, "connection ended: " + vostrel_common::one_line(result.error()),
                              {{"id", span_id}});
  }
}

asio::awaitable<Result<void>> VideoServer::run(VideoServer server, BindAddress bind) {
  auto& context = server.context_;
  auto identity = wt::TlsIdentity::load_pem_files(std::string(context.config.tls.cert_path()),
                                                  std::string(context.config.tls.key_path()));
  if (!identity) co_return std::unexpected(chain(identity.error(), "load TLS identity from PEM files"));
  auto digest = identity->leaf_digest();
  if (!digest) co_return std::unexpected(chain(digest.error(), "load TLS identity from PEM files"));
  vostrel_common::log::info(kTarget, "leaf certificate SHA-256 digest", {{"cert_digest", fmt::format("{}", *digest)}});

  wt::ServerConfig config;
  config.bind_address = "::";
  config.port = bind.port;
  config.identity = std::move(*identity);
  config.transport.keep_alive = std::chrono::seconds(3);
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = wt::ServerEndpoint::create(executor, std::move(config));
  if (!endpoint) co_return std::unexpected(chain(endpoint.error(), "WebTransport server endpoint"));
  vostrel_common::log::info(kTarget, "video WebTransport server listening (HTTP/3)", {{"bind_address", bind.text}});
  for (std::uint64_t counter = 0;; ++counter) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return std::unexpected(chain(incoming.error(), "WebTransport accept"));
    // Each session on a strand of its own: its driver races waits on one thread at a time.
    asio::co_spawn(asio::make_strand(executor), accept_webtransport_session(std::move(*incoming), context, counter),
                   asio::detached);
  }
}

}  // namespace vostrel_video
