/*
 * Builds the subscription service from its configuration and runs its WebTransport listener until
 * a signal arrives or the accept loop ends. from_config connects to the broker and creates the
 * pool, and run serves from the resulting context. Each accepted session goes through
 * accept_webtransport_session to serve_webtransport_request, which checks the path, opens the
 * session and its stream, and hands them to start_connection. Failures travel back up that chain
 * as error values and end in a log line of the session task.
 */
#include "subscribe/server.hpp"


#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/streaming_auth.hpp"
#include "common/log.hpp"
#include "common/chain_text.hpp"
#include "common/instance_id.hpp"
#include "common/runtime.hpp"
#include "common/log_span.hpp"
#include "db/from_config.hpp"
#include "net/webtransport/session_limits.hpp"
#include "subscribe/driver.hpp"

namespace vostrel_subscribe {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kServerTarget = "vostrel_subscribe::server";

// Keeps the transport error's message and adds the step that failed as context, so the one-line
// log of a session shows both.
ErrorChain chain(const wt::Error& error, std::string_view context) {
  return ErrorChain(error.message()).context(std::string(context));
}

}  // namespace

// Starts sessions without waiting for them, so a slow handshake in one does not hold up the next
// accept.
asio::awaitable<void> accept_sessions(wt::ServerEndpoint& endpoint, const SubscribeServerContext& context) {
  // Sessions may outlive this loop (they end after the endpoint closes), so they hold the copy.
  const auto shared = std::make_shared<const SubscribeServerContext>(context);
  std::uint64_t counter = 0;
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) {
      // Only a closed endpoint stops accepting; closing is the run's own shutdown.
      if (incoming.error().kind != wt::ErrorKind::endpoint_closed) {
        vostrel_common::log::error(kServerTarget, "WebTransport accept failed",
                                   {{"error", incoming.error().message()}});
      }
      // Reached for either kind of error. In run, the end of this loop also completes the combined
      // wait and so begins the shutdown.
      co_return;
    }
    // Each session on a strand of its own, on the worker whose socket received it: its driver
    // races waits on one thread at a time. All it logs carries its span.
    auto executor = vostrel_common::log::with_connection_span(asio::make_strand(incoming->executor()),
                                                              kServerTarget, counter);
    // The executor was taken from `incoming` in the statement before, because the move here gives
    // the session away to its task. The task is detached: nothing collects a result from it, so it
    // logs its own failures.
    asio::co_spawn(std::move(executor), accept_webtransport_session(std::move(*incoming), shared),
                   asio::detached);
    ++counter;
  }
}

std::string instance_identity(const vostrel_config::VostrelConfig& config) {
  return vostrel_common::instance_identity(config.subscribe.instance_id);
}

// Each step returns early on failure, and the consumer's task is spawned only after the last step
// that can fail. A failed start therefore leaves no consumer task running.
asio::awaitable<Result<SubscribeServer>> SubscribeServer::from_config(vostrel_config::VostrelConfig config) {
  auto registry = std::make_shared<ConnectionRegistry>();
  std::string identity = instance_identity(config);
  vostrel_common::log::info(kServerTarget, "subscribe instance id", {{"subscribe_instance_id", identity}});
  auto consumer = co_await vostrel_events::ChannelEventsConsumer::connect(config.rabbitmq.url, identity);
  if (!consumer) co_return std::unexpected(std::move(consumer.error()).context("events consumer"));
  auto producer = co_await vostrel_events::ChannelEventsProducer::connect(config.rabbitmq.url);
  if (!producer) co_return std::unexpected(std::move(producer.error()).context("events producer"));
  auto pool = vostrel_db::create_pool(config);
  if (!pool) {
    vostrel_common::log::error(kServerTarget, "postgres pool unavailable", {{"error", pool.error().text()}});
    co_return vostrel_common::fail("postgres pool unavailable: " + pool.error().text());
  }
  // Has to precede the construction of the context, which moves both `registry` and the consumer
  // away. The registry is passed as a shared pointer, so the consumer delivers into the same
  // registry that the context holds.
  consumer->spawn(registry);
  SubscribeServerContext context{std::move(config),
                                 std::move(registry),
                                 std::move(*pool),
                                 std::make_shared<vostrel_auth::dpop::SharedReplaySet>(),
                                 std::move(*consumer),
                                 std::move(*producer),
                                 DriverTimings{}};
  co_return SubscribeServer(std::move(context));
}

// Only begins the end of the consumer; run afterwards calls stop and waits for its tasks.
void shutdown(SubscribeServerContext& context) {
  context.consumer.close();
  vostrel_common::log::info(kServerTarget, "Shutdown complete");
}

// The comparison is exact, so "/streaming/v1/events/" with a trailing slash is refused.
bool check_request_path(std::string_view path) { return path == "/streaming/v1/events"; }

asio::awaitable<Result<void>> serve_webtransport_request(wt::SessionRequest request,
                                                         const SubscribeServerContext& context) {
  std::string path = request.path();
  std::string session_uri =
      vostrel_auth::streaming_auth::webtransport_session_uri_from_request(context.config, request.authority(), path);
  vostrel_common::log::info(kServerTarget, "accepted WebTransport request",
                            {{"path", path}, {"session_uri", session_uri}});
  // Tested before the request is accepted, so an unknown path never gets a session.
  if (!check_request_path(path)) {
    vostrel_common::log::warn(kServerTarget, "Unknown request path", {{"path", path}});
    co_return vostrel_common::fail("unknown request path");
  }
  auto session = co_await request.accept();
  if (!session) co_return std::unexpected(chain(session.error(), "accept WebTransport connection"));
  // Waits for the client to open the stream; the server does not open one itself.
  auto stream = co_await session->accept_bi();
  if (!stream) co_return std::unexpected(chain(stream.error(), "accept_bi"));
  // Awaited here rather than spawned, because `context` is a reference that must stay valid until
  // the driver has ended.
  co_return co_await start_connection(std::move(session_uri), std::move(*session), context,
                                      std::move(stream->send), std::move(stream->recv));
}

// Takes the shared pointer by value, so this coroutine's frame keeps the context alive while the
// calls below use it by reference, even after the accept loop has returned.
asio::awaitable<void> accept_webtransport_session(wt::IncomingSession incoming,
                                                  std::shared_ptr<const SubscribeServerContext> context) {
  vostrel_common::log::info(kServerTarget, "waiting for WebTransport connection request");
  Result<void> result;
  auto request = co_await incoming.request();
  if (!request) {
    result = std::unexpected(chain(request.error(), "WebTransport connection handshake"));
  } else {
    result = co_await serve_webtransport_request(std::move(*request), *context);
  }
  // Handshake and serving failures meet here. A session that ended without an error leaves no
  // line.
  if (!result) {
    vostrel_common::log::info(kServerTarget,
                              fmt::format("connection ended: {}", vostrel_common::one_line(result.error())));
  }
}

// Owns the server by value, so the context lives in this coroutine's frame for as long as the
// accept loop refers to it.
asio::awaitable<Result<void>> SubscribeServer::run(SubscribeServer server, BindAddress bind) {
  using namespace asio::experimental::awaitable_operators;
  auto& context = server.context_;
  auto identity = wt::TlsIdentity::load_pem_files(std::string(context.config.tls.cert_path()),
                                                  std::string(context.config.tls.key_path()));
  if (!identity) co_return std::unexpected(chain(identity.error(), "load TLS identity from PEM files"));
  // Computed before the identity is moved into the endpoint's configuration below.
  auto digest = identity->leaf_digest();
  if (!digest) co_return std::unexpected(chain(digest.error(), "load TLS identity from PEM files"));
  vostrel_common::log::info(kServerTarget, "leaf certificate SHA-256 digest",
                            {{"cert_digest", fmt::format("{}", *digest)}});

  wt::ServerConfig config;
  config.bind_address = "::";
  config.port = bind.port;
  config.identity = std::move(*identity);
  config.transport.keep_alive = std::chrono::seconds(3);
  config.limits = wt::session_limits(context.config.webtransport, wt::ListenerPlace::behind_router);
  auto executor = co_await asio::this_coro::executor;
  // One socket per worker of the process.
  auto endpoint = wt::ServerEndpoint::create(vostrel_common::runtime::listening_executors(executor), std::move(config));
  if (!endpoint) co_return std::unexpected(chain(endpoint.error(), "WebTransport server endpoint"));
  vostrel_common::log::info(kServerTarget, "subscribe WebTransport server listening (HTTP/3)",
                            {{"bind_address", bind.text}});

  asio::signal_set signals(executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  // SIGINT is added only if SIGTERM succeeded, so `ec` still holds the first error and the single
  // check below covers both.
  if (!ec) signals.add(SIGINT, ec);
  if (ec) co_return vostrel_common::fail(ec.message());
  // Whichever side finishes first cancels the other, and the await resumes only when both are
  // done. as_tuple makes a cancelled signal wait return its error code instead of throwing.
  // Sessions already started are not part of this wait.
  co_await (signals.async_wait(asio::as_tuple(asio::use_awaitable)) || accept_sessions(*endpoint, context));
  shutdown(context);
  vostrel_common::log::info(kServerTarget, "Goodbye :)");
  endpoint->close();
  // The consumer's tasks run on this runtime, which ends with the process: give them a bounded
  // moment to finish so that none touches the runtime after it is gone.
  context.consumer.stop();
  // Polls every 10 ms for at most 200 rounds, about 2 seconds in all, and leaves early once the
  // consumer has stopped. When the rounds run out, run returns success all the same.
  for (int i = 0; i < 200 && context.consumer.is_running(); ++i) {
    asio::steady_timer pause(executor, std::chrono::milliseconds(10));
    // Suspends instead of blocking the thread, so the consumer's tasks can use it to finish.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return Result<void>{};
}

}  // namespace vostrel_subscribe
