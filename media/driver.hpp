#pragma once
// The connection driver of a media service: one accepted WebTransport session served on its task
// until it ends. It waits on six events at once (the session closing, the ping tick, the liveness
// deadline, an inbound datagram, an outbound message queued by a peer, a close request), starting
// each pass at a random one so that none has priority, and hands each to its handler. Pings,
// pongs and liveness, the refusal before authentication, the client's disconnect and the
// close request are handled here; the service's traits S (see media/effects.hpp) add:
//   S::handle_authenticate_request(request, target)   admission and join; a refusal hangs up
//   S::handle_message(envelope, target)                any other message of an authenticated client
//   S::drops_outbound(state)                           whether queued messages are dropped, not sent
//   S::make_state(server)                              a new connection's state
//   S::kOutboundQueueCapacity (optional)               messages its outbound queue holds
// Run it on a strand.

#include <algorithm>
#include <cfloat>
#include <limits>
#include <random>
#include <span>
#include <string>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/error_chain.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "common/wake.hpp"
#include "media/effects.hpp"
#include "media/guard.hpp"
#include "net/webtransport/driver_io.hpp"

namespace vostrel_media {

namespace driver_detail {

inline constexpr std::size_t kBurstLimit = 1024;

inline std::uint64_t rate(std::uint64_t bytes, double seconds) {
  const double r = static_cast<double>(bytes) / seconds;
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

inline std::string ms_text(ConnectionState::Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Runs the live rows' refresh for the participant of `target`, unless one still runs: the driver
// goes on reading the member's media meanwhile (a call's members answering their pings together
// would otherwise each hold their own audio behind the database for as long as the pool queues them).
template <class S>
boost::asio::awaitable<void> start_live_refresh(EffectTarget<S> target) {
  auto& state = target.state;
  if (!state.live_refresh) state.live_refresh = std::make_shared<LiveRefresh>();
  if (state.live_refresh->running) co_return;
  auto participant = target.context.participant_cell->get();
  if (!participant) co_return;
  state.live_refresh->running = true;
  auto run = [](vostrel_db::PoolPtr pool, typename S::Participant who, std::string id,
                std::shared_ptr<LiveRefresh> refresh) -> boost::asio::awaitable<void> {
    auto refreshed = co_await refresh_live_rows<S>(std::move(pool), std::move(who), std::move(id));
    refresh->running = false;
    if (refreshed) co_return;
    refresh->failed = std::move(refreshed.error());
    if (auto wake = refresh->wake.lock()) wake->notify();
  };
  boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor,
      run(target.server.pool, std::move(*participant), target.context.connection_id, state.live_refresh),
      boost::asio::detached);
}

template <class S>
boost::asio::awaitable<vostrel_common::Result<void>> handle_pong(const vostrel_models::proto::Pong& pong,
                                                                 EffectTarget<S> target) {
  using Clock = ConnectionState::Clock;
  auto& state = target.state;
  const auto now = Clock::now();
  auto it = state.pending_pings.find(pong.msg_id);
  if (it == state.pending_pings.end()) {
    vostrel_common::log::warn(S::kLog.ping, S::kLog.unknown_pong, {{"msg_id", std::to_string(pong.msg_id)}});
    co_return vostrel_common::fail("pong for unknown msg_id");
  }
  const auto latency = std::max(Clock::duration::zero(), now - it->second);
  state.pending_pings.erase(it);
  if (latency <= target.server.timings.pong_window) {
    co_await start_live_refresh<S>(target);
    state.liveness_deadline = now + target.server.timings.liveness_timeout;
  }
  vostrel_common::log::info(S::kLog.ping, S::kLog.pong,
                            {{"connection_id", target.context.connection_id},
                             {"msg_id", std::to_string(pong.msg_id)},
                             {"latency", ms_text(latency)}});
  co_return vostrel_common::Result<void>{};
}

enum class DrainOutcome { open, closed, paused };

// Sends `item` and whatever else is already queued, or drops them when the service says so. When
// the session already holds as many unsent datagrams as it takes, the drain pauses with the unsent
// message left in `item`: a frame larger than the congestion window goes out as the window opens,
// not into a full send queue that would drop it.
template <class S>
boost::asio::awaitable<vostrel_common::Result<DrainOutcome>> drain_outbound_messages(EffectTarget<S> target,
                                                                                     BytesReceiver& outbound,
                                                                                     std::optional<SharedBytes>& item) {
  auto& state = target.state;
  const bool dropping = S::drops_outbound(state);
  // The path may have grown (probing) or shrunk (a new path): senders cut their chunks to it.
  state.datagram_limit->store(target.context.connection.max_datagram_size(), std::memory_order_relaxed);
  std::uint64_t drained = 0, dropped = 0;
  auto outcome = DrainOutcome::open;
  while (item) {
    if (dropping) {
      ++dropped;
    } else {
      auto sent = target.context.connection.try_send_datagram(std::span<const std::uint8_t>(**item));
      if (sent && !*sent) {
        outcome = DrainOutcome::paused;
        break;
      }
      if (sent) {
        state.rx_bytes += (*item)->size();
      } else if (sent.error().kind == vostrel_net::webtransport::ErrorKind::datagram_too_large) {
        // Too large for this receiver's path: it misses this one, the connection goes on.
        vostrel_common::log::warn(S::kLog.driver, "outbound datagram exceeds path limit, dropped",
                                  {{"connection_id", target.context.connection_id},
                                   {"len", std::to_string((*item)->size())},
                                   {"limit", std::to_string(target.context.connection.max_datagram_size())}});
      } else {
        co_return std::unexpected(
            vostrel_common::ErrorChain(sent.error().message()).context(std::string(S::kLog.outbound_send_context)));
      }
    }
    ++drained;
    auto next = outbound.try_receive_and_hold();
    item = std::move(next.item);
    if (next.closed) outcome = DrainOutcome::closed;
  }
  if (drained > 1) {
    const std::string drained_text = std::to_string(drained), dropped_text = std::to_string(dropped);
    if (S::kLog.counts_deafened_drops) {
      vostrel_common::log::debug(S::kLog.driver, "drained outbound queue burst",
                                 {{"connection_id", target.context.connection_id},
                                  {"drained_outbound", drained_text},
                                  {"dropped_while_deafened", dropped_text}});
    } else {
      vostrel_common::log::debug(S::kLog.driver, "drained outbound queue burst",
                                 {{"connection_id", target.context.connection_id}, {"drained_outbound", drained_text}});
    }
  }
  co_return outcome;
}

}  // namespace driver_detail

template <class S>
boost::asio::awaitable<vostrel_common::Result<void>> handle_ping_interval_tick(EffectTarget<S> target) {
  using Clock = ConnectionState::Clock;
  auto& state = target.state;
  const auto now = Clock::now();
  const double seconds =
      std::max(std::chrono::duration<double>(std::max(Clock::duration::zero(), now - state.stats_since)).count(),
               DBL_EPSILON);
  if (auto port = state.relay_port.lock()) {
    state.rx_bytes += port->take_sent_bytes();
    // Relays may have reached the connection only straight, past the drain that reads the path.
    state.datagram_limit->store(target.context.connection.max_datagram_size(), std::memory_order_relaxed);
  }
  const std::uint64_t tx_bps = driver_detail::rate(state.tx_bytes, seconds);
  const std::uint64_t rx_bps = driver_detail::rate(state.rx_bytes, seconds);
  state.tx_bytes = 0;
  state.rx_bytes = 0;
  const auto ping_at = Clock::now();
  const std::uint64_t msg_id = state.message_counter + 1;
  state.pending_pings[msg_id] = ping_at;
  if (!state.liveness_deadline) state.liveness_deadline = ping_at + target.server.timings.liveness_timeout;
  state.message_counter = msg_id;
  typename S::ServerEnvelope ping;
  ping.payload = vostrel_models::proto::Ping{msg_id};
  auto sent = send_message<S>(ping, target.context.connection, state.send_buffer, state.rx_bytes, true);
  if (!sent) co_return sent;
  state.stats_since = Clock::now();
  if (S::kLog.ping_rates) {
    vostrel_common::log::info(S::kLog.ping, S::kLog.ping_text,
                              {{"connection_id", target.context.connection_id},
                               {"session_id", state.session_id},
                               {"tx_bps", std::to_string(tx_bps)},
                               {"rx_bps", std::to_string(rx_bps)}});
  } else {
    vostrel_common::log::info(S::kLog.ping, S::kLog.ping_text,
                              {{"connection_id", target.context.connection_id}, {"session_id", state.session_id}});
  }
  co_return vostrel_common::Result<void>{};
}

enum class DatagramOutcome { handled, client_hung_up };

// One datagram of the client: a length-delimited client envelope of the service.
template <class S>
boost::asio::awaitable<vostrel_common::Result<DatagramOutcome>> handle_incoming_datagram(
    std::span<const std::uint8_t> payload, EffectTarget<S> target) {
  namespace proto = vostrel_models::proto;
  auto& state = target.state;
  state.tx_bytes += payload.size();
  auto decoded = S::ClientEnvelope::decode_length_delimited(payload);
  if (!decoded) {
    co_return std::unexpected(
        vostrel_common::ErrorChain(decoded.error().message()).context(std::string(S::kLog.decode_context)));
  }
  auto& envelope = *decoded;
  if (std::holds_alternative<std::monostate>(envelope.payload)) co_return DatagramOutcome::handled;
  if (std::holds_alternative<typename S::Disconnect>(envelope.payload)) {
    vostrel_common::log::info(S::kLog.datagram, fmt::format("client {} disconnect", S::kKind),
                              {{"connection_id", target.context.connection_id}});
    close_session<S>(target, "client.disconnect");
    co_return DatagramOutcome::client_hung_up;
  }
  vostrel_common::Result<void> result;
  if (const auto* pong = std::get_if<proto::Pong>(&envelope.payload)) {
    result = co_await driver_detail::handle_pong<S>(*pong, target);
  } else if (const auto* auth = std::get_if<proto::AuthenticateRequest>(&envelope.payload)) {
    result = co_await S::handle_authenticate_request(*auth, target);
    // Admitted: the transport's limits for unauthenticated sessions no longer apply.
    if (state.authenticated) target.context.connection.mark_authenticated();
  } else if (!state.authenticated) {
    result = co_await apply_effects<S>(hangup_effects<S>("auth.required"), target);
  } else {
    if (std::holds_alternative<typename S::TxPacket>(envelope.payload)) {
      // Media keeps a connection alive as pongs do.
      state.liveness_deadline = ConnectionState::Clock::now() + target.server.timings.liveness_timeout;
      state.message_counter += 1;
    }
    result = co_await S::handle_message(envelope, target);
  }
  if (!result) co_return std::unexpected(result.error());
  co_return DatagramOutcome::handled;
}

namespace driver_detail {

// The inbound datagram ready in `io` and those already waiting behind it, at most kBurstLimit in
// one go so that a flood cannot starve the other events; `handle(length)` handles the one at the
// front of the read buffer. `Io` is a DriverIo or a stand-in with the same three members.
template <class S, class Io, class Handle>
boost::asio::awaitable<vostrel_common::Result<DatagramOutcome>> drain_incoming_datagrams(Io& io, Handle handle,
                                                                                         const std::string& id) {
  std::size_t drained = 0;
  for (;;) {
    const auto& inbound = *io.inbound();
    if (!inbound) {
      co_return std::unexpected(vostrel_common::ErrorChain(inbound.error().message()).context("receive datagram"));
    }
    ++drained;
    auto handled = co_await handle(*inbound);
    if (!handled || *handled == DatagramOutcome::client_hung_up) {
      io.consume_inbound();
      co_return handled;
    }
    if (drained >= kBurstLimit) {
      io.consume_inbound();
      const std::string count = std::to_string(drained);
      if (S::kLog.burst_limit_field) {
        vostrel_common::log::warn(S::kLog.driver, S::kLog.burst_cap,
                                  {{"connection_id", id}, {"drained_datagrams", count}, {"burst_limit", count}});
      } else {
        vostrel_common::log::warn(S::kLog.driver, S::kLog.burst_cap, {{"connection_id", id}, {"drained_datagrams", count}});
      }
      break;
    }
    if (!io.consume_and_take_ready()) break;
  }
  if (drained >= 2) {
    vostrel_common::log::debug(S::kLog.driver, S::kLog.burst,
                               {{"connection_id", id}, {"drained_datagrams", std::to_string(drained)}});
  }
  co_return DatagramOutcome::handled;
}

template <class S>
void log_outbound_closed(const std::string& id) {
  if (!S::kLog.outbound_closed.empty()) vostrel_common::log::info(S::kLog.driver, S::kLog.outbound_closed, {{"connection_id", id}});
}

template <class S>
boost::asio::awaitable<vostrel_common::Result<void>> drive(EffectTarget<S> target,
                                                           vostrel_net::webtransport::DriverIo& io,
                                                           BytesReceiver& outbound, CloseReceiver& close_reasons,
                                                           vostrel_common::Wake& wake) {
  using Clock = ConnectionState::Clock;
  auto& state = target.state;
  const std::string& id = target.context.connection_id;
  const auto interval = target.server.timings.ping_interval;
  auto next_tick = Clock::now();  // the first tick is immediate
  std::minstd_rand rng(std::random_device{}());
  std::optional<SharedBytes> outbound_item;
  std::optional<std::string> close_reason;
  bool outbound_closed = false, close_closed = false;
  bool outbound_paused = false;  // the session's send queue is full: wait until it has room
  for (;;) {
    // The live rows' refresh a pong started failed: the connection ends as if it had waited for it.
    if (state.live_refresh && state.live_refresh->failed)
      co_return std::unexpected(std::move(*state.live_refresh->failed));
    const auto now = Clock::now();
    // Look at the queues once per pass; an item taken here is handled in this pass or kept.
    if (!outbound_item && !outbound_closed) {
      auto polled = outbound.try_receive_and_hold();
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
                           (outbound_item.has_value() && !outbound_paused) || (!outbound_item && outbound_closed),
                           close_reason.has_value() || close_closed};
    const int start = static_cast<int>(rng() % 6);
    int event = -1;
    for (int i = 0; i < 6 && event < 0; ++i) {
      if (ready[(start + i) % 6]) event = (start + i) % 6;
    }
    switch (event) {
      case 0:
        vostrel_common::log::info(S::kLog.driver, fmt::format("{}{}", S::kLog.connection_lost, io.closed()->message()),
                                  {{"connection_id", id}});
        co_return vostrel_common::Result<void>{};
      case 1: {
        // A late tick delays the next one by a full period; ticks never bunch up.
        next_tick += interval;
        if (next_tick <= now) next_tick = now + interval;
        auto pinged = co_await handle_ping_interval_tick<S>(target);
        if (!pinged) co_return pinged;
        continue;
      }
      case 2: {
        auto hung_up = co_await hangup_and_close<S>(target, "connection.timeout", kCloseCode);
        if (!hung_up) co_return hung_up;
        if (!S::kLog.timeout_closed.empty()) {
          // The field is named session_id but carries the connection id, as the log's readers expect.
          vostrel_common::log::info(S::kLog.driver, S::kLog.timeout_closed, {{"session_id", id}});
        }
        co_return vostrel_common::Result<void>{};
      }
      case 3: {
        auto drained = co_await drain_incoming_datagrams<S>(
            io, [&target, &state](std::size_t length) {
              return handle_incoming_datagram<S>(std::span<const std::uint8_t>(state.read_buffer.data(), length), target);
            },
            id);
        if (!drained) co_return std::unexpected(drained.error());
        if (*drained == DatagramOutcome::client_hung_up) co_return vostrel_common::Result<void>{};
        continue;
      }
      case 4: {
        if (!outbound_item) {
          log_outbound_closed<S>(id);
          co_return vostrel_common::Result<void>{};
        }
        auto drained = co_await drain_outbound_messages<S>(target, outbound, outbound_item);
        if (!drained) co_return std::unexpected(drained.error());
        if (*drained == DrainOutcome::closed) {
          log_outbound_closed<S>(id);
          co_return vostrel_common::Result<void>{};
        }
        outbound_paused = *drained == DrainOutcome::paused;
        continue;
      }
      case 5: {
        if (!close_reason) co_return vostrel_common::Result<void>{};
        // What was queued before the close request (a leave notice) goes out before the hang-up.
        if (!outbound_item && !outbound_closed)
          outbound_item = std::move(outbound.try_receive_and_hold().item);
        if (outbound_item) {
          auto drained = co_await drain_outbound_messages<S>(target, outbound, outbound_item);
          if (!drained) co_return std::unexpected(drained.error());
        }
        co_return co_await hangup_and_close<S>(target, std::move(*close_reason), kCloseCode);
      }
      default:
        break;
    }
    auto deadline = next_tick;
    if (state.liveness_deadline) deadline = std::min(deadline, *state.liveness_deadline);
    if (outbound_paused) {
      using namespace boost::asio::experimental::awaitable_operators;
      auto woken = co_await (wake.wait_until(deadline) || target.context.connection.datagram_room());
      // Room, or the session's end, which the next pass sees.
      if (woken.index() == 1) outbound_paused = false;
    } else {
      co_await wake.wait_until(deadline);
    }
  }
}

}  // namespace driver_detail

// Serves one accepted session of a channel until it ends with `state` (a service whose sessions
// differ by more than their channel makes it itself): registered under a fresh connection id, its
// guard cleaning up after it; `state` goes last. Success on an orderly end; otherwise the error
// that ended it.
template <class S>
boost::asio::awaitable<vostrel_common::Result<void>> run_connection_with_state(
    typename S::ServerContext server, std::string session_uri, vostrel_net::webtransport::Session session,
    Uuid7 community_id, Uuid7 channel_id, typename S::State state) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  ConnectionContext<typename S::Participant> context{vostrel_common::uuid_v4().to_hyphenated(),
                                                     std::move(session_uri),
                                                     session,
                                                     std::make_shared<OnceCell<std::string>>(),
                                                     std::make_shared<OnceCell<typename S::Participant>>(),
                                                     community_id,
                                                     channel_id};
  // Declared before the queues' receivers, so dropped after them: peers see the queues closed
  // before the connection leaves the registries.
  ConnectionGuard<S> guard(server, context, executor);
  auto wake = std::make_shared<vostrel_common::Wake>(executor);
  state.live_refresh = std::make_shared<LiveRefresh>();
  state.live_refresh->wake = wake;
  std::size_t capacity = kOutboundQueueCapacity;
  if constexpr (requires { S::kOutboundQueueCapacity; }) capacity = S::kOutboundQueueCapacity;
  auto [outbound_tx, outbound] = vostrel_common::make_bounded_queue<SharedBytes>(capacity, wake);
  auto [close_tx, close_reasons] = vostrel_common::make_bounded_queue<std::string>(1, wake);
  state.datagram_limit->store(session.max_datagram_size(), std::memory_order_relaxed);
  std::shared_ptr<ConnectionPort> port;
  if (server.relay_inboxes) {
    port = std::make_shared<ConnectionPort>(server.relay_inboxes->for_executor(session.executor()), session,
                                            outbound_tx, context.connection_id, S::kKind, S::kLog.relay);
    port->set_direct(!S::drops_outbound(state));
    state.relay_port = port;
  }
  // However the driver ends, the port lets the session go with it.
  struct ReleasePort {
    std::shared_ptr<ConnectionPort> port;
    ~ReleasePort() {
      if (port) port->release();
    }
  } release_port{port};
  server.registry->register_connection(context.connection_id, std::move(outbound_tx), std::move(close_tx),
                                       state.datagram_limit, std::move(port));
  if constexpr (requires { state.is_broadcaster(); }) {
    vostrel_common::log::info(S::kLog.driver, S::kLog.established,
                              {{"connection_id", context.connection_id},
                               {"is_broadcaster", state.is_broadcaster() ? "true" : "false"}});
  } else {
    vostrel_common::log::info(S::kLog.driver, S::kLog.established, {{"connection_id", context.connection_id}});
  }
  vostrel_net::webtransport::DriverIo io(executor, session, std::span<std::uint8_t>(state.read_buffer), wake);
  EffectTarget<S> target{server, context, state};
  auto ended = co_await (driver_detail::drive<S>(target, io, outbound, close_reasons, *wake) || io.run());
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  co_return vostrel_common::Result<void>{};
}

// run_connection_with_state with the state made by S::make_state(server).
template <class S>
boost::asio::awaitable<vostrel_common::Result<void>> run_connection(typename S::ServerContext server,
                                                                    std::string session_uri,
                                                                    vostrel_net::webtransport::Session session,
                                                                    Uuid7 community_id, Uuid7 channel_id) {
  auto state = S::make_state(server);
  co_return co_await run_connection_with_state<S>(std::move(server), std::move(session_uri), std::move(session),
                                                  community_id, channel_id, std::move(state));
}

}  // namespace vostrel_media
