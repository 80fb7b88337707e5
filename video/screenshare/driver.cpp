/*
 * Runs one screenshare connection from set-up to end. start_screenshare_connection registers its
 * queues and races drive against the transport side, io.run(). drive is a loop that serves one
 * ready source per pass: a lost connection, the ping tick, the liveness deadline, a datagram, the
 * outbound queue or a close request; it sleeps when none is ready. Datagrams go to
 * handle_incoming_datagram, which sorts them by payload. Pings and pongs meet in the shared
 * ConnectionState, where pending_pings matches them up and liveness_deadline decides when a silent
 * client is cut off.
 */
#include "video/screenshare/driver.hpp"

#include <algorithm>
#include <cfloat>
#include <limits>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "common/wake.hpp"
#include "net/webtransport/driver_io.hpp"
#include "video/screenshare/connection_guard.hpp"
#include "video/screenshare/handlers.hpp"

namespace vostrel_video::screenshare {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;
using Clock = ConnectionState::Clock;

namespace {

constexpr std::string_view kTarget = "vostrel_video::screenshare::driver";
constexpr std::string_view kPingTarget = "vostrel_video::screenshare::handlers::ping";
constexpr std::string_view kDatagramTarget = "vostrel_video::screenshare::handlers::datagram";

// Whole bytes per second: 1500 bytes in 0.5 s give 3000. Zero, negative and NaN results become 0.
// The upper clamp is needed because converting a double beyond the range of uint64 is undefined;
// with DBL_EPSILON, the shortest time the ping tick passes, 5000 bytes already exceed it.
std::uint64_t rate(std::uint64_t bytes, double seconds) {
  const double r = static_cast<double>(bytes) / seconds;
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::string ms_text(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Each ping can be answered once: its entry is erased here, so a second pong with the same msg_id
// is unknown and, like any unknown one, returns an error that ends drive.
asio::awaitable<Result<void>> handle_pong(const proto::Pong& pong, EffectTarget target) {
  auto& state = target.state;
  const auto now = Clock::now();
  auto it = state.pending_pings.find(pong.msg_id);
  if (it == state.pending_pings.end()) {
    vostrel_common::log::warn(kPingTarget, "pong for unknown msg_id", {{"msg_id", std::to_string(pong.msg_id)}});
    co_return vostrel_common::fail("pong for unknown msg_id");
  }
  const auto latency = std::max(Clock::duration::zero(), now - it->second);
  state.pending_pings.erase(it);
  // A late pong is only logged and does not move the deadline. A timely one must refresh the live
  // rows first; if that fails the deadline stays. The new deadline counts from now, taken on
  // arrival, so time spent on the refresh is not added.
  if (latency <= target.server.timings.pong_window) {
    ScreenshareEffects refresh;
    refresh.push_back({ScreenshareEffect::RefreshLiveRows{}});
    auto applied = co_await apply_screenshare_effects(std::move(refresh), target);
    if (!applied) co_return applied;
    state.liveness_deadline = now + target.server.timings.liveness_timeout;
  }
  vostrel_common::log::info(kPingTarget, "pong!",
                            {{"connection_id", target.context.connection_id},
                             {"msg_id", std::to_string(pong.msg_id)},
                             {"latency", ms_text(latency)}});
  co_return Result<void>{};
}

enum class DrainOutcome { open, closed };

// Sends the message and whatever else is already queued.
asio::awaitable<Result<DrainOutcome>> drain_outbound_messages(EffectTarget target, BytesReceiver& outbound,
                                                              Bytes first) {
  auto& state = target.state;
  std::uint64_t drained = 0;
  std::optional<Bytes> current(std::move(first));
  for (;;) {
    ++drained;
    auto sent = target.context.connection.send_datagram(std::span<const std::uint8_t>(*current));
    if (sent) {
      // Counted from the client's side: rx is what is sent to it, tx what it sends.
      state.rx_bytes += current->size();
    } else if (sent.error().kind == wt::ErrorKind::datagram_too_large) {
      // Too large for this receiver's path: it misses this one, the connection goes on.
      vostrel_common::log::debug(kTarget, "outbound datagram exceeds path limit, dropped",
                                 {{"connection_id", target.context.connection_id},
                                  {"len", std::to_string(current->size())}});
    } else {
      co_return std::unexpected(ErrorChain(sent.error().message()).context("send message from other connection"));
    }
    auto next = outbound.try_receive();
    // The item is looked at before closed, so a message that comes together with the closing is
    // still sent.
    if (next.item) {
      current = std::move(next.item);
      continue;
    }
    if (next.closed) co_return DrainOutcome::closed;
    break;
  }
  if (drained > 1) {
    vostrel_common::log::debug(kTarget, "drained outbound queue burst",
                               {{"connection_id", target.context.connection_id},
                                {"drained_outbound", std::to_string(drained)}});
  }
  co_return DrainOutcome::open;
}

asio::awaitable<Result<void>> drive(EffectTarget target, const ScreensharePath& path, wt::DriverIo& io, BytesReceiver& outbound,
                                    CloseReceiver& close_reasons, vostrel_common::Wake& wake) {
  auto& state = target.state;
  const std::string& id = target.context.connection_id;
  const auto interval = target.server.timings.ping_interval;
  auto next_tick = Clock::now();  // the first tick is immediate
  std::minstd_rand rng(std::random_device{}());
  // Kept across passes: an item may be taken in a pass that serves another source, and it must
  // then wait here instead of being lost.
  std::optional<Bytes> outbound_item;
  std::optional<std::string> close_reason;
  bool outbound_closed = false, close_closed = false;
  for (;;) {
    const auto now = Clock::now();
    // Look at the queues once per pass; an item taken here is handled in this pass or kept.
    if (!outbound_item && !outbound_closed) {
      auto polled = outbound.try_receive();
      if (polled.item) outbound_item = std::move(polled.item);
      outbound_closed = polled.closed;
    }
    if (!close_reason && !close_closed) {
      auto polled = close_reasons.try_receive();
      if (polled.item) close_reason = std::move(polled.item);
      close_closed = polled.closed;
    }
    const bool ready[6] = {io.closed().has_value(),
                           now >= next_tick,
                           state.liveness_deadline && *state.liveness_deadline <= now,
                           io.inbound().has_value(),
                           outbound_item.has_value() || outbound_closed,
                           close_reason.has_value() || close_closed};
    // A random starting point keeps a busy source from starving the others, as a fixed order
    // could. With start 4 and sources 1 and 3 ready, the search goes 4, 5, 0, 1 and picks the
    // tick; the datagram stays ready for a later pass.
    const int start = static_cast<int>(rng() % 6);
    int event = -1;
    for (int i = 0; i < 6 && event < 0; ++i) {
      if (ready[(start + i) % 6]) event = (start + i) % 6;
    }
    switch (event) {
      case 0:
        vostrel_common::log::info(kTarget, fmt::format("Connection lost: {}", io.closed()->message()),
                                  {{"connection_id", id}});
        co_return Result<void>{};
      case 1: {
        // A late tick delays the next one by a full period; ticks never bunch up.
        next_tick += interval;
        // With a 10 s interval and a tick due at 30, running it at 33 leaves the next at 40;
        // running it at 45 would leave 40 in the past, so it becomes 55.
        if (next_tick <= now) next_tick = now + interval;
        auto pinged = co_await handle_ping_interval_tick(target);
        if (!pinged) co_return pinged;
        continue;
      }
      case 2: {
        auto hung_up = co_await hangup_and_close_screenshare_connection(target, "connection.timeout", kCloseCode);
        if (!hung_up) co_return hung_up;
        vostrel_common::log::info(kTarget, "closed connection: no timely pong within 20s of last liveness reset",
                                  {{"session_id", id}});
        co_return Result<void>{};
      }
      case 3: {
        const auto& inbound = *io.inbound();
        if (!inbound) co_return std::unexpected(ErrorChain(inbound.error().message()).context("receive datagram"));
        auto handled = co_await handle_incoming_datagram(
            std::span<const std::uint8_t>(state.read_buffer.data(), *inbound), target, path);
        // Only after the handler is done, since its payload span points into read_buffer, which io
        // fills with the next datagram.
        io.consume_inbound();
        if (!handled) co_return std::unexpected(handled.error());
        if (*handled == DatagramOutcome::client_hung_up) co_return Result<void>{};
        continue;
      }
      case 4: {
        if (!outbound_item) {
          vostrel_common::log::info(kTarget, "outbound channel closed", {{"connection_id", id}});
          co_return Result<void>{};
        }
        auto drained = co_await drain_outbound_messages(target, outbound, std::move(*outbound_item));
        // Moving the bytes out leaves the optional engaged; without the reset the next pass would
        // take the moved-from item for a new message.
        outbound_item.reset();
        if (!drained) co_return std::unexpected(drained.error());
        if (*drained == DrainOutcome::closed) {
          vostrel_common::log::info(kTarget, "outbound channel closed", {{"connection_id", id}});
          co_return Result<void>{};
        }
        continue;
      }
      case 5:
        if (!close_reason) co_return Result<void>{};
        co_return co_await hangup_and_close_screenshare_connection(target, std::move(*close_reason), kCloseCode);
      default:
        break;
    }
    // Nothing is ready: sleep until the tick or the liveness deadline, whichever is first. The
    // queues and io share this wake, so their events can end the sleep early; a needless wake-up
    // just costs a pass.
    auto deadline = next_tick;
    if (state.liveness_deadline) deadline = std::min(deadline, *state.liveness_deadline);
    co_await wake.wait_until(deadline);
  }
}

}  // namespace

asio::awaitable<Result<void>> handle_ping_interval_tick(EffectTarget target) {
  auto& state = target.state;
  const auto now = Clock::now();
  const double seconds =
      std::max(std::chrono::duration<double>(std::max(Clock::duration::zero(), now - state.stats_since)).count(),
               DBL_EPSILON);
  const std::uint64_t tx_bps = rate(state.tx_bytes, seconds);
  const std::uint64_t rx_bps = rate(state.rx_bytes, seconds);
  state.tx_bytes = 0;
  state.rx_bytes = 0;
  const auto ping_at = Clock::now();
  // The counter is shared with the incoming frame packets, so ping ids grow but may skip: after
  // ping 5 and two packets the counter is 7 and the next ping is 8.
  const std::uint64_t msg_id = state.message_counter + 1;
  state.pending_pings[msg_id] = ping_at;
  // Set only while there is none: were each ping to push the deadline out, a client that never
  // answers might never time out.
  if (!state.liveness_deadline) state.liveness_deadline = ping_at + target.server.timings.liveness_timeout;
  state.message_counter = msg_id;
  proto::ScreenshareServerEnvelope ping;
  ping.payload = proto::Ping{msg_id};
  auto sent = send_screenshare_message(ping, target.context.connection, state.send_buffer, state.rx_bytes);
  if (!sent) co_return sent;
  state.stats_since = Clock::now();
  vostrel_common::log::info(kPingTarget, "ping!",
                            {{"connection_id", target.context.connection_id},
                             {"session_id", state.session_id},
                             {"tx_bps", std::to_string(tx_bps)},
                             {"rx_bps", std::to_string(rx_bps)}});
  co_return Result<void>{};
}

// The order of the tests is the access rule: a disconnect, a pong and an authentication request
// are taken from an unauthenticated client, and other payloads are refused with "auth.required".
// An error returned here ends drive; a hang-up applied as effects returns handled.
asio::awaitable<Result<DatagramOutcome>> handle_incoming_datagram(std::span<const std::uint8_t> payload,
                                                                  EffectTarget target, const ScreensharePath& path) {
  auto& state = target.state;
  state.tx_bytes += payload.size();
  auto decoded = proto::ScreenshareClientEnvelope::decode_length_delimited(payload);
  if (!decoded) co_return std::unexpected(ErrorChain(decoded.error().message()).context("decode envelope"));
  auto& envelope = *decoded;
  if (std::holds_alternative<std::monostate>(envelope.payload)) co_return DatagramOutcome::handled;
  if (std::holds_alternative<proto::ScreenshareDisconnect>(envelope.payload)) {
    vostrel_common::log::info(kDatagramTarget, "client video disconnect", {{"connection_id", target.context.connection_id}});
    close_screenshare_connection(target, "client.disconnect");
    co_return DatagramOutcome::client_hung_up;
  }
  Result<void> result;
  if (const auto* pong = std::get_if<proto::Pong>(&envelope.payload)) {
    result = co_await handle_pong(*pong, target);
  } else if (const auto* auth = std::get_if<proto::AuthenticateRequest>(&envelope.payload)) {
    result = co_await handle_screenshare_authenticate(*auth, target, path);
  } else if (!state.authenticated) {
    result = co_await apply_screenshare_effects(screenshare_hangup_effects("auth.required"), target);
  } else if (const auto* tx = std::get_if<proto::ScreenshareTxPacket>(&envelope.payload)) {
    // A frame packet proves the client alive just as a timely pong does, so a busy broadcaster is
    // not cut off over a late pong. The live rows are not refreshed here; that stays with
    // handle_pong.
    state.liveness_deadline = Clock::now() + target.server.timings.liveness_timeout;
    state.message_counter += 1;
    auto relayed = handle_screenshare_tx_packet(target, *tx);
    if (!relayed) {
      result = std::unexpected(relayed.error());
    } else if (*relayed == TxOutcome::hang_up) {
      result = co_await apply_screenshare_effects(screenshare_hangup_effects("screenshare.frame_limit_exceeded"), target);
    }
  }
  if (!result) co_return std::unexpected(result.error());
  co_return DatagramOutcome::handled;
}

asio::awaitable<Result<void>> start_screenshare_connection(VideoServerContext server, std::string session_uri,
                                                          ScreensharePath path, wt::Session session) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  const bool is_broadcaster = std::holds_alternative<ScreenshareBroadcastPath>(path);
  const auto [community_id, channel_id] = std::visit([](const auto& p) { return std::pair{p.community_id, p.channel_id}; }, path);
  ConnectionContext context{vostrel_common::uuid_v4().to_hyphenated(),
                            std::move(session_uri),
                            session,
                            std::make_shared<OnceCell<std::string>>(),
                            std::make_shared<OnceCell<ParticipantContext>>(),
                            community_id,
                            channel_id,
                            is_broadcaster};
  // Made before the connection is registered, so every way out after that passes through its
  // destructor. As an earlier local it is also destroyed after io, the queues and state. It shares
  // the cells in context, so it sees what a later join puts in them.
  ScreenshareConnectionGuard guard(context.connection_id, server.registry, server.screenshare_viewers,
                                   context.session_id_cell, server.pool, context.screenshare_participant_cell,
                                   server.producer, is_broadcaster, executor);
  ConnectionState state("screenshare", "vostrel_video::screenshare::handlers::tx", server.frame_limits);
  auto wake = std::make_shared<vostrel_common::Wake>(executor);
  auto [outbound_tx, outbound] = vostrel_common::make_bounded_queue<Bytes>(kOutboundQueueCapacity, wake);
  // One slot is enough, because drive ends the connection on the first reason it serves.
  auto [close_tx, close_reasons] = vostrel_common::make_bounded_queue<std::string>(1, wake);
  server.registry->register_connection(context.connection_id, std::move(outbound_tx), std::move(close_tx));
  vostrel_common::log::info(kTarget, "screenshare connection established",
                            {{"connection_id", context.connection_id}, {"is_broadcaster", is_broadcaster ? "true" : "false"}});
  wt::DriverIo io(executor, session, std::span<std::uint8_t>(state.read_buffer), wake);
  EffectTarget target{server, context, state};
  // The operator waits for the first side to finish and cancels the other. Index 0 is drive, whose
  // result is passed on; if io.run() ends first, the connection ends without an error.
  auto ended = co_await (drive(target, path, io, outbound, close_reasons, *wake) || io.run());
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  co_return Result<void>{};
}

}  // namespace vostrel_video::screenshare
