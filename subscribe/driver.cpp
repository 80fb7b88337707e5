/*
 * Runs one subscription connection from its start to its end. start_connection registers the
 * outbound queue and runs drive beside the session's I/O; both share one wake, so drive sleeps on
 * a single object. drive handles ticks, the liveness deadline, outgoing frames and received bytes
 * in a fixed order. Received bytes pass through the framing to handle_client_envelope, whose
 * handlers return effects that apply_effects carries out. All of this works on one ConnectionState
 * without a lock, because one step finishes before the next begins.
 */
#include "subscribe/driver.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/bounded_queue.hpp"
#include "common/log.hpp"
#include "common/log_enabled.hpp"
#include "common/uuid.hpp"
#include "common/wake.hpp"
#include "net/webtransport/driver_io.hpp"
#include "subscribe/connection/framing.hpp"
#include "subscribe/handlers/authenticate.hpp"
#include "subscribe/handlers/subscribe.hpp"

namespace vostrel_subscribe {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;
using Clock = ConnectionState::Clock;

namespace {

constexpr std::string_view kDriverTarget = "vostrel_subscribe::connection";
// Bounds one write, so that a long run of events cannot keep ticks and the closed check waiting
// beyond 64 frames.
constexpr std::size_t kFramesPerWrite = 64;

// For example, 5000 bytes over 2.5 seconds give 2000.
std::uint64_t rate(std::uint64_t bytes, double seconds) {
  const double r = static_cast<double>(bytes) / seconds;
  // Written as a negation so that NaN gives 0 as well.
  if (!(r > 0)) return 0;
  // Converting a double that does not fit the integer is undefined behaviour, so large values are
  // capped first.
  if (r >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

asio::awaitable<Result<void>> handle_inbound(std::size_t n, EffectTarget target, const SubscribeServerContext& server) {
  auto& state = target.state;
  const std::string& id = target.context.connection_id;
  // New bytes go behind what an earlier read left over, so a frame split between reads becomes
  // whole here.
  state.pending_inbound.insert(state.pending_inbound.end(), state.read_buffer.begin(),
                               state.read_buffer.begin() + static_cast<std::ptrdiff_t>(n));
  state.bytes_in += n;
  vostrel_common::log::debug(kDriverTarget,
                             fmt::format("received {} bytes ({} buffered)", n, state.pending_inbound.size()),
                             {{"connection_id", id}});
  // Before authentication a client may announce no more than it may send.
  const std::size_t max_body =
      state.authenticated ? kMaxClientEnvelopeSize
                          : std::min<std::size_t>(kMaxClientEnvelopeSize, server.config.webtransport.max_unauthenticated_bytes());
  // Every complete frame is cut under the limit chosen above before any is handled, so a frame
  // that arrives together with the authenticate request is still held to the smaller limit.
  auto batch = drain_client_envelopes(state.pending_inbound, max_body);
  if (!batch) co_return std::unexpected(batch.error());
  // The envelopes view the batch's storage, so batch must live across these waits. They are
  // handled one by one in stream order, which lets a subscribe request rely on the authentication
  // sent before it; the first failure drops the rest.
  for (const auto& envelope : batch->envelopes) {
    auto handled = co_await handle_client_envelope(envelope, target, server);
    if (!handled) co_return handled;
  }
  co_return Result<void>{};
}

// The wait loop; the branches are looked at strictly in this order on every pass.
asio::awaitable<Result<void>> drive(EffectTarget target, const SubscribeServerContext& server, wt::DriverIo& io,
                                    FrameReceiver& outbound, vostrel_common::Wake& wake) {
  auto& state = target.state;
  const std::string& id = target.context.connection_id;
  const auto interval = target.timings.ping_interval;
  auto next_tick = Clock::now();  // the first tick completes at once
  // The immediate first tick sends nothing, so the first ping can go out one full interval after
  // the start.
  bool skip_first_tick = true;
  std::vector<Frame> frames;
  std::vector<std::span<const std::uint8_t>> parts;
  for (;;) {
    // Looked at first, so that nothing more is written to a session that has gone; a lost
    // connection counts as a normal end.
    if (const auto& closed = io.closed()) {
      vostrel_common::log::info(kDriverTarget, fmt::format("Connection lost: {}", closed->message()),
                                {{"connection_id", id}});
      co_return Result<void>{};
    }
    auto now = Clock::now();
    if (now >= next_tick) {
      // A late tick delays the next one by a full period; ticks never bunch up.
      next_tick += interval;
      // With a 10 s interval, a tick due at 20 s and handled at 20.1 s leaves the next at 30 s;
      // handled at 35 s, 30 s has passed too, so the next is at 45 s.
      if (next_tick <= now) next_tick = now + interval;
      if (skip_first_tick) {
        skip_first_tick = false;
      } else if (state.authenticated) {
        // Before authentication no ping is sent, and since the first ping sets the liveness
        // deadline, that deadline does not exist yet either.
        auto pinged = co_await handle_ping_interval_tick(target);
        if (!pinged) co_return pinged;
      }
      // Every branch that did something starts the pass again, with a fresh clock reading and the
      // closed check first.
      continue;
    }
    if (state.liveness_deadline && *state.liveness_deadline <= now) {
      auto hung_up = co_await hangup_and_close(target, "connection.timeout", kCloseCode);
      if (!hung_up) co_return hung_up;
      vostrel_common::log::info(kDriverTarget,
                                "closed connection: no timely pong within 20s of last liveness reset",
                                {{"connection_id", id}});
      co_return Result<void>{};
    }
    // Outgoing frames come before received bytes, so input is looked at once the queue has been
    // found empty.
    auto polled = outbound.try_receive();
    if (polled.item) {
      // The frames already waiting go out in one write, several to a packet.
      frames.clear();
      parts.clear();
      frames.push_back(std::move(*polled.item));
      while (frames.size() < kFramesPerWrite) {
        // Takes what is already queued without waiting for more, so a lone frame goes out at once.
        auto more = outbound.try_receive();
        if (!more.item) break;
        frames.push_back(std::move(*more.item));
      }
      // The spans point into the frames' shared buffers, so frames must keep its references until
      // the write has finished.
      for (const auto& frame : frames) parts.emplace_back(*frame);
      auto written = co_await target.send.write(std::span<const std::span<const std::uint8_t>>(parts));
      if (!written) co_return std::unexpected(ErrorChain(written.error().message()).context("send outbound"));
      if (vostrel_common::log::enabled(spdlog::level::debug, kDriverTarget)) {
        for (const auto& frame : frames) {
          vostrel_common::log::debug(kDriverTarget, fmt::format("send outbound {}", frame->size()),
                                     {{"connection_id", id}});
        }
      }
      // Lets go of the shared bytes now instead of holding them until the next batch; the spans in
      // parts are not used again before they are cleared.
      frames.clear();
      continue;
    }
    // No sender is left, which happens once the registry has removed this connection; the driver
    // then ends without an error.
    if (polled.closed) {
      vostrel_common::log::info(kDriverTarget, "outbound channel closed", {{"connection_id", id}});
      co_return Result<void>{};
    }
    if (const auto& inbound = io.inbound()) {
      if (!*inbound) co_return std::unexpected(ErrorChain(inbound->error().message()).context("recv stream read"));
      const std::size_t n = **inbound;
      // A read of zero bytes marks the end of the client's stream.
      if (n == 0) {
        vostrel_common::log::info(kDriverTarget, "peer closed bidirectional stream", {{"connection_id", id}});
        co_return Result<void>{};
      }
      auto handled = co_await handle_inbound(n, target, server);
      // Comes after handle_inbound has copied the bytes out of read_buffer, which the next read
      // fills again.
      io.consume_inbound();
      if (!handled) co_return handled;
      continue;
    }
    // Sleeps until the nearer of the two times, unless the shared wake is rung earlier by the
    // queue or the I/O side. With a tick at 20 s and a deadline at 30 s it waits until 20 s.
    auto deadline = next_tick;
    if (state.liveness_deadline) deadline = std::min(deadline, *state.liveness_deadline);
    co_await wake.wait_until(deadline);
  }
}

}  // namespace

asio::awaitable<Result<void>> handle_ping_interval_tick(EffectTarget target) {
  auto& state = target.state;
  const auto now = Clock::now();
  // The lower bound keeps the division in rate() from dividing by zero when two readings of the
  // clock are equal.
  const double d = std::max(std::chrono::duration<double>(now - state.stats_since).count(), DBL_EPSILON);
  const std::uint64_t tx_bps = rate(state.bytes_in, d);
  const std::uint64_t rx_bps = rate(state.bytes_out, d);
  // Cleared before the ping is sent, so the ping's own bytes count towards the next interval.
  state.bytes_in = 0;
  state.bytes_out = 0;
  const std::uint64_t msg_id = state.last_ping_id + 1;
  // handle_pong finds the send time under this id and computes the latency from it.
  state.pending_pings[msg_id] = now;
  // Later pings leave a running deadline alone. With the defaults, a first ping at 10 s sets it to
  // 30 s; the ping at 20 s does not extend it, so a client that answers nothing is hung up on at
  // about 30 s.
  if (!state.liveness_deadline) state.liveness_deadline = now + target.timings.liveness_timeout;
  state.last_ping_id = msg_id;
  proto::SubscribeServerEnvelope ping;
  ping.payload = proto::Ping{msg_id};
  auto sent = co_await send_message(std::move(ping), target.send, state.encode_buffer, state.bytes_out);
  if (!sent) co_return sent;
  state.stats_since = Clock::now();
  vostrel_common::log::info(kDriverTarget, "ping!",
                            {{"connection_id", target.context.connection_id},
                             {"msg_id", std::to_string(msg_id)},
                             {"tx_bps", std::to_string(tx_bps)},
                             {"rx_bps", std::to_string(rx_bps)}});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_pong(const proto::Pong& pong, EffectTarget target) {
  auto& state = target.state;
  const auto now = Clock::now();
  auto it = state.pending_pings.find(pong.msg_id);
  // Covers invented ids and also a second pong for the same ping, whose entry the first one
  // erased. Neither ends the connection.
  if (it == state.pending_pings.end()) {
    vostrel_common::log::warn(kDriverTarget, "pong for unknown msg_id",
                              {{"msg_id", std::to_string(pong.msg_id)}});
    co_return Result<void>{};
  }
  const auto sent_at = it->second;
  state.pending_pings.erase(it);
  const auto latency = std::max(Clock::duration::zero(), now - sent_at);
  // A late pong has used up its entry but changes nothing else. A ping sent at 20 s and answered
  // at 20.3 s moves the deadline to 40.3 s with the defaults.
  if (latency <= target.timings.pong_window) {
    ConnectionEffects refresh;
    refresh.push_back({ConnectionEffect::RefreshLiveConnection{}});
    auto applied = co_await apply_effects(std::move(refresh), target);
    if (!applied) co_return applied;
    // Counted from the pong's arrival, so time spent applying the effects does not lengthen it. A
    // failed effect returns before this line.
    state.liveness_deadline = now + target.timings.liveness_timeout;
  }
  vostrel_common::log::info(
      kDriverTarget, "pong!",
      {{"connection_id", target.context.connection_id},
       {"msg_id", std::to_string(pong.msg_id)},
       {"latency", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count())}});
  co_return Result<void>{};
}

// Picks the handler by the payload's type. The request handlers decide what should happen and
// return it as effects, which are applied here before the next envelope is looked at.
asio::awaitable<Result<void>> handle_client_envelope(const proto::SubscribeClientEnvelope& envelope, EffectTarget target,
                                                     const SubscribeServerContext& server) {
  if (const auto* pong = std::get_if<proto::Pong>(&envelope.payload)) co_return co_await handle_pong(*pong, target);
  if (const auto* auth = std::get_if<proto::AuthenticateRequest>(&envelope.payload)) {
    // Many sessions checking at once wait on the database; that wait is not the client's.
    target.context.session.hold_authentication_deadline(true);
    auto effects = co_await handle_authenticate_request(*auth, target.context, target.state, server);
    // Both outcomes end the hold set above: success marks the session as authenticated, while an
    // error or a refusal lets the deadline run again. This has to happen before the error return
    // below.
    if (effects && target.state.authenticated) {
      target.context.session.mark_authenticated();
    } else {
      target.context.session.hold_authentication_deadline(false);
    }
    if (!effects) co_return std::unexpected(effects.error());
    co_return co_await apply_effects(std::move(*effects), target);
  }
  if (const auto* request = std::get_if<proto::SubscribeEventsRequest>(&envelope.payload)) {
    // This handler returns effects directly and not a Result, so an error here can come only from
    // applying them.
    auto effects = co_await handle_subscribe_events_request(*request, target.context.pool,
                                                            target.context.connection_id, target.state);
    co_return co_await apply_effects(std::move(effects), target);
  }
  if (std::holds_alternative<proto::SubscribeDisconnect>(envelope.payload)) {
    ConnectionEffects close;
    close.push_back({ConnectionEffect::Close{}});
    co_return co_await apply_effects(std::move(close), target);
  }
  // Any other payload is ignored and the connection goes on.
  co_return Result<void>{};
}

asio::awaitable<Result<void>> start_connection(std::string session_uri, wt::Session session,
                                               const SubscribeServerContext& server, wt::SendStream send,
                                               wt::RecvStream recv) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  ConnectionContext context{vostrel_common::uuid_v4().to_hyphenated(),
                            std::move(session_uri),
                            session,
                            server.registry,
                            std::make_shared<AuthenticatedUserCell>(),
                            server.pool,
                            server.producer};
  vostrel_common::log::info(kDriverTarget, "anonymous connection started",
                            {{"connection_id", context.connection_id}});
  // The queue and the I/O side both ring this wake, so drive can wait for either with one call.
  auto wake = std::make_shared<vostrel_common::Wake>(executor);
  auto [sender, outbound] = vostrel_common::make_bounded_queue<Frame>(kOutboundQueueCapacity, wake);
  // Has to precede the loop, because set_subscriptions refuses an id without a sender. The sender
  // is moved away, so the driver keeps none itself and the queue can close when the registry lets
  // go.
  server.registry->register_connection(context.connection_id, std::move(sender));
  ConnectionState state;
  // Declared after the queue's receiver, so dropped before it: the registry lets go of the
  // connection first, however the driver ends (also when its task is cancelled).
  ConnectionGuard guard(context.connection_id, server.registry, server.pool, context.authenticated_user,
                        server.producer, state.live_refresh, executor);
  wt::DriverIo io(executor, session, std::move(recv), state.read_buffer, wake);
  // Refers to context, state and send in this coroutine's frame, which outlives the handlers that
  // drive awaits.
  EffectTarget target{context, state, send, server.timings};
  // Whichever side finishes first cancels the other. Index 0 means drive ended and its result is
  // passed on; when the I/O side ends first, the connection ends without an error.
  auto ended = co_await (drive(target, server, io, outbound, *wake) || io.run());
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  co_return Result<void>{};
}

}  // namespace vostrel_subscribe
