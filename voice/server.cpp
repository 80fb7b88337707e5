#include "voice/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/rbac.hpp"
#include "auth/streaming_auth.hpp"
#include "common/chain_text.hpp"
#include "common/instance_id.hpp"
#include "common/log.hpp"
#include "common/log_span.hpp"
#include "db/from_config.hpp"
#include "voice/driver.hpp"
#include "voice/voicehost.hpp"

namespace vostrel_voice {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kTarget = "vostrel_voice::server";

ErrorChain chain(const wt::Error& error, std::string_view context) {
  return ErrorChain(error.message()).context(std::string(context));
}

}  // namespace

std::optional<std::pair<Uuid7, Uuid7>> parse_voice_path(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() != 8 || !segments[0].empty() || segments[1] != "streaming" || segments[2] != "v1" ||
      segments[3] != "voice" || segments[4] != "communities" || segments[6] != "channels") {
    return std::nullopt;
  }
  auto community = vostrel_auth::rbac::parse_uuid_id_wire(segments[5]);
  auto channel = vostrel_auth::rbac::parse_uuid_id_wire(segments[7]);
  if (!community || !channel) return std::nullopt;
  return std::pair{*community, *channel};
}

asio::awaitable<Result<VoiceServer>> VoiceServer::from_config(vostrel_config::VostrelConfig config) {
  auto registry = std::make_shared<ConnectionRegistry>();
  auto sessions = std::make_shared<VoiceSessionRegistry>();
  auto pool = vostrel_db::create_pool(config);
  if (!pool) {
    vostrel_common::log::error(kTarget, "postgres pool unavailable", {{"error", pool.error().text()}});
    co_return vostrel_common::fail("postgres pool unavailable: " + pool.error().text());
  }
  auto connection = co_await vostrel_events::amqp::Connection::open(config.rabbitmq.url);
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()).context("rabbitmq connection").context("voicehost rabbitmq"));
  }
  auto channel = co_await (*connection)->open_channel();
  if (!channel) {
    co_return std::unexpected(std::move(channel.error()).context("rabbitmq publish channel").context("voicehost rabbitmq"));
  }
  auto producer = co_await vostrel_events::ChannelEventsProducer::from_connection(*connection);
  if (!producer) co_return std::unexpected(std::move(producer.error()).context("events producer"));
  auto instance_id = std::make_shared<const std::string>(vostrel_common::instance_identity(config.voice.instance_id));
  vostrel_common::log::info(kTarget, "voice instance id", {{"voice_instance_id", *instance_id}});
  spawn_voicehost_consumer(co_await asio::this_coro::executor, *connection, registry, *instance_id);
  VoiceServerContext context{std::move(config),
                             std::move(*pool),
                             VoicehostRabbitmq{std::move(*connection), std::move(*channel)},
                             std::move(sessions),
                             std::move(registry),
                             std::move(instance_id),
                             std::make_shared<vostrel_auth::dpop::SharedReplaySet>(),
                             std::move(*producer),
                             DriverTimings{}};
  co_return VoiceServer(std::move(context));
}

asio::awaitable<Result<void>> serve_webtransport_request(wt::SessionRequest request, VoiceServerContext context) {
  std::string path = request.path();
  std::string session_uri =
      vostrel_auth::streaming_auth::webtransport_session_uri_from_request(context.config, request.authority(), path);
  vostrel_common::log::info(kTarget, "accepted WebTransport request", {{"path", path}, {"session_uri", session_uri}});
  auto session = co_await request.accept();
  if (!session) co_return std::unexpected(chain(session.error(), "accept WebTransport connection"));
  auto ids = parse_voice_path(path);
  if (!ids) co_return vostrel_common::fail("Could not extract path parameters");
  co_return co_await start_audio_connection(std::move(context), std::move(session_uri), std::move(*session),
                                            ids->first, ids->second);
}

asio::awaitable<void> accept_webtransport_session(wt::IncomingSession incoming, VoiceServerContext context) {
  vostrel_common::log::info(kTarget, "waiting for connection request");
  Result<void> result;
  auto request = co_await incoming.request();
  if (!request) {
    result = std::unexpected(chain(request.error(), "WebTransport handshake"));
  } else {
    result = co_await serve_webtransport_request(std::move(*request), std::move(context));
  }
  if (!result) vostrel_common::log::info(kTarget, "connection ended: " + vostrel_common::one_line(result.error()));
}

asio::awaitable<Result<void>> VoiceServer::run(VoiceServer server, BindAddress bind) {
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
  vostrel_common::log::info(kTarget, "voice WebTransport server listening (HTTP/3)", {{"bind_address", bind.text}});
  for (std::uint64_t counter = 0;; ++counter) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return std::unexpected(chain(incoming.error(), "WebTransport accept"));
    // Each session on a strand of its own: its driver races waits on one thread at a time. All
    // it logs carries its span.
    auto span = vostrel_common::log::make_span(spdlog::level::info, kTarget, "connection",
                                               {{"id", std::to_string(counter)}});
    asio::co_spawn(vostrel_common::log::with_span(asio::make_strand(executor), std::move(span)),
                   accept_webtransport_session(std::move(*incoming), context), asio::detached);
  }
}

}  // namespace vostrel_voice
