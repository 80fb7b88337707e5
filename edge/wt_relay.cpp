#include "edge/wt_relay.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "edge/paths.hpp"
#include "edge/wt_endpoint.hpp"

namespace vostrel_server::wt_relay {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using namespace asio::experimental::awaitable_operators;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kRelayTarget = "vostrel_server::wt_relay";
constexpr std::size_t kStreamBufferSize = 8192;

using wt_endpoint::own_strand;

ErrorChain chain(const wt::Error& error, std::string_view context) {
  return ErrorChain(error.message()).context(std::string(context));
}

// Set once the client has gone; wakes the one task that waits for it.
class ClientGoneFlag {
 public:
  explicit ClientGoneFlag(asio::any_io_executor executor) : wake_(std::move(executor), 1) {}

  void set() {
    gone_.store(true);
    wake_.try_send(boost::system::error_code{});
  }
  bool is_set() const { return gone_.load(); }

  asio::awaitable<void> wait_set() {
    // A wake-up sent between the test and the wait stays in the channel, so none is missed.
    while (!gone_.load()) co_await wake_.async_receive(asio::use_awaitable);
  }

 private:
  std::atomic<bool> gone_{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

void mark_client_gone(ClientGoneFlag& flag, wt::Session& upstream) {
  flag.set();
  upstream.close(0, "client disconnected");
  vostrel_common::log::debug(kRelayTarget, "closed upstream WebTransport after edge client disconnect");
}

// Copies until the end of `from` or an error of either side, and passes the end on at once, so
// a peer that finishes its side and waits for the answer is not left waiting. A reset (or a lost
// session) is passed on as a reset, never as a clean end of a cut-off stream.
// The references stay valid: the stream task awaits both copies.
asio::awaitable<void> copy_stream(wt::RecvStream& from, wt::SendStream& to) {
  std::array<std::uint8_t, kStreamBufferSize> buffer;
  for (;;) {
    auto n = co_await from.read(buffer);
    if (!n) {
      (void)to.reset(n.error().kind == wt::ErrorKind::stream_reset ? n.error().code : 0);
      co_return;
    }
    if (*n == 0) {
      (void)to.finish();
      co_return;
    }
    if (!co_await to.write(std::span<const std::uint8_t>(buffer.data(), *n))) co_return;
  }
}

asio::awaitable<Result<void>> relay_bidi(wt::BiStream accepted, wt::Session other) {
  auto opened = co_await other.open_bi();
  if (!opened) co_return std::unexpected(ErrorChain(opened.error().message()));
  co_await (copy_stream(accepted.recv, opened->send) && copy_stream(opened->recv, accepted.send));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> relay_wt_edge_bidi_to_upstream_open(wt::BiStream accepted, wt::Session upstream) {
  co_return co_await relay_bidi(std::move(accepted), std::move(upstream));
}

asio::awaitable<Result<void>> relay_wt_upstream_bidi_to_edge_open(wt::BiStream accepted, wt::Session client) {
  co_return co_await relay_bidi(std::move(accepted), std::move(client));
}

// Starts a stream task of its own; a failure to open the other side is logged under `label`.
void spawn_stream_task(const asio::any_io_executor& executor, asio::awaitable<Result<void>> task,
                       std::string_view label) {
  asio::co_spawn(own_strand(executor), std::move(task),
                 [label](std::exception_ptr ep, Result<void> result) {
                   if (ep) {
                     vostrel_common::log::warn(kRelayTarget, label,
                                               {{"error", "stream task ended abnormally"}});
                   } else if (!result) {
                     vostrel_common::log::warn(kRelayTarget, label, {{"error", result.error().message()}});
                   }
                 });
}

// A datagram that one side cannot take is dropped, as the network may drop it, and relaying goes
// on in both directions; only the end of a receiving side ends its loop.
void forward_datagram(wt::Session& to, std::span<const std::uint8_t> datagram, std::string_view direction) {
  if (auto sent = to.send_datagram(datagram); !sent) {
    vostrel_common::log::debug(kRelayTarget, "datagram dropped",
                               {{"direction", std::string(direction)}, {"error", sent.error().message()}});
  }
}

asio::awaitable<void> datagrams_from_client(wt::Session client, wt::Session upstream,
                                            std::shared_ptr<ClientGoneFlag> flag) {
  for (;;) {
    auto datagram = co_await client.receive_datagram();
    if (!datagram) {
      mark_client_gone(*flag, upstream);
      co_return;
    }
    forward_datagram(upstream, *datagram, "client->upstream");
  }
}

asio::awaitable<void> datagrams_from_upstream(wt::Session client, wt::Session upstream) {
  for (;;) {
    auto datagram = co_await upstream.receive_datagram();
    // The backend's end is passed on to the client by the stream side.
    if (!datagram) co_return;
    forward_datagram(client, *datagram, "upstream->client");
  }
}

// Both directions as one loop: whichever direction ends first ends the other (its session has
// ended). Racing two whole loops rather than each pair of receives keeps a datagram that arrives
// in the same instant on the other side from being lost.
asio::awaitable<void> relay_wt_datagrams(wt::Session client, wt::Session upstream,
                                         std::shared_ptr<ClientGoneFlag> flag) {
  co_await (datagrams_from_client(client, upstream, flag) || datagrams_from_upstream(client, upstream));
}

asio::awaitable<void> relay_wt_edge_streams_to_upstream(wt::Session client, wt::Session upstream,
                                                        std::shared_ptr<ClientGoneFlag> flag) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await client.accept_bi();
    if (!stream) {
      if (stream.error().kind == wt::ErrorKind::session_closed) {
        vostrel_common::log::info(kRelayTarget,
                                  "WebTransport closed from client side: " + stream.error().message());
      } else {
        vostrel_common::log::warn(kRelayTarget, "WebTransport accept_bi (client side) ended abnormally",
                                  {{"error", stream.error().message()}});
      }
      mark_client_gone(*flag, upstream);
      co_return;
    }
    spawn_stream_task(executor, relay_wt_edge_bidi_to_upstream_open(std::move(*stream), upstream),
                      "client->upstream bidi relay");
  }
}

asio::awaitable<void> accept_upstream_streams(wt::Session client, wt::Session upstream,
                                              std::shared_ptr<ClientGoneFlag> flag) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await upstream.accept_bi();
    if (!stream) {
      // The flag comes first: an upstream session that we closed for a departed client is no
      // news. The flag is set before that close, so it is seen here.
      if (flag->is_set()) co_return;
      // The backend has ended the session: so does the client's, with the backend's code and
      // reason when it gave them.
      const wt::Error& end = stream.error();
      if (end.kind == wt::ErrorKind::session_closed) {
        vostrel_common::log::info(kRelayTarget, "WebTransport closed from server-side normally");
        client.close(end.code, end.reason);
      } else {
        vostrel_common::log::warn(kRelayTarget, "upstream WebTransport accept_bi ended",
                                  {{"error", end.message()}});
        client.close(0, "backend disconnected");
      }
      co_return;
    }
    spawn_stream_task(executor, relay_wt_upstream_bidi_to_edge_open(std::move(*stream), client),
                      "upstream->client bidi relay");
  }
}

asio::awaitable<void> wait_client_gone(std::shared_ptr<ClientGoneFlag> flag) { co_await flag->wait_set(); }

asio::awaitable<void> relay_wt_upstream_streams_to_edge(wt::Session client, wt::Session upstream,
                                                        std::shared_ptr<ClientGoneFlag> flag) {
  co_await (wait_client_gone(flag) || accept_upstream_streams(client, upstream, flag));
}

const std::string& upstream_authority(const state::AppState& state, RelayBackend backend) {
  switch (backend) {
    case RelayBackend::Voice:
      return state.voice_upstream;
    case RelayBackend::Video:
      return state.video_upstream;
    case RelayBackend::Subscribe:
      break;
  }
  return state.subscribe_upstream;
}

asio::awaitable<Result<void>> relay_webtransport_session(wt::Session client, std::string path,
                                                         RelayBackend backend,
                                                         std::shared_ptr<const state::AppState> state) {
  const std::string& authority = upstream_authority(*state, backend);
  std::string url = "https://" + authority + path;
  // A session whose backend cannot be reached is closed with a reason, so that its client learns
  // at once why it is over.
  if (!state->wt_client) {
    client.close(0, "backend unavailable");
    co_return vostrel_common::fail("WebTransport client not configured");
  }
  // Connects run side by side on the shared endpoint, so that an unreachable backend holds up
  // only the sessions bound for it.
  auto upstream = co_await state->wt_client->endpoint.connect(std::move(url));
  if (!upstream) {
    client.close(0, "backend unavailable");
    co_return std::unexpected(chain(upstream.error(), "connect upstream WebTransport"));
  }
  // From here the backend holds the client to its own deadline and budget, and its close reaches
  // the client through the relay.
  client.mark_authenticated();
  vostrel_common::log::info(kRelayTarget, "WebTransport session opened",
                            {{"path", path}, {"target", authority}, {"backend", to_string(backend)}});
  auto flag = std::make_shared<ClientGoneFlag>(co_await asio::this_coro::executor);
  wt::Session& up = *upstream;
  co_await (relay_wt_datagrams(client, up, flag) && relay_wt_edge_streams_to_upstream(client, up, flag) &&
            relay_wt_upstream_streams_to_edge(client, up, flag));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_wt_connection(wt::IncomingSession incoming,
                                                   std::shared_ptr<const state::AppState> state) {
  auto request = co_await incoming.request();
  if (!request) co_return std::unexpected(chain(request.error(), "WebTransport handshake"));
  std::string path = request->path();
  // Chosen before answering: a request for an unknown path is dropped unanswered.
  auto backend = relay_backend_for(path);
  if (!backend) co_return vostrel_common::fail("unknown WebTransport request path: " + path);
  auto session = co_await request->accept();
  if (!session) co_return std::unexpected(chain(session.error(), "accept inbound WebTransport connection"));
  co_return co_await relay_webtransport_session(std::move(*session), std::move(path), *backend, std::move(state));
}

}  // namespace

std::string_view to_string(RelayBackend backend) {
  switch (backend) {
    case RelayBackend::Voice:
      return "Voice";
    case RelayBackend::Video:
      return "Video";
    case RelayBackend::Subscribe:
      break;
  }
  return "Subscribe";
}

std::optional<RelayBackend> relay_backend_for(std::string_view path) {
  if (paths::is_voice_path(path)) return RelayBackend::Voice;
  if (paths::is_video_path(path) || paths::is_screenshare_path(path)) return RelayBackend::Video;
  if (paths::is_subscribe_path(path)) return RelayBackend::Subscribe;
  return std::nullopt;
}

asio::awaitable<Result<void>> run_wt_proxy(wt::TlsIdentity identity, std::shared_ptr<const state::AppState> state,
                                           wt::SessionLimits limits) {
  SocketAddress bind = state->edge_args.https_bind;
  wt_endpoint::SessionHandler handle = [state](wt::IncomingSession incoming) {
    return handle_wt_connection(std::move(incoming), state);
  };
  // Built outside the co_await: GCC 12 frees a temporary there twice.
  auto serve = wt_endpoint::serve(std::move(identity), std::move(bind), kRelayTarget,
                                  "WebTransport listener started", std::move(handle), std::move(limits));
  co_return co_await std::move(serve);
}

}  // namespace vostrel_server::wt_relay
