#pragma once
// What a media service's handlers ask of a connection, as data (ConnectionEffect), and the one
// executor that carries a list out in order; the direct operations of a driver (send, close,
// hang-up) and the fan-outs of encoded messages to a session's other members on this process.
//
// A service describes itself to these templates and to the driver by a traits type S:
//   S::ServerContext     a ServiceContext, or a type derived from it
//   S::State             a ConnectionState, or a type derived from it
//   S::Participant       what the guard needs of a joined member (ParticipantContext for channels)
//   S::ClientEnvelope, S::ServerEnvelope, S::Hangup, S::Disconnect, S::TxPacket   its messages
//   S::Effect            its own effect, carried out by S::apply_effect(S::Effect&, target)
//   S::kKind             "voice", "video", ...: log texts and error contexts
//   S::kLog              a MediaLog: the log targets and the texts in which services differ
//   S::kTables           the store's tables of the service's sessions

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/error_chain.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "db/live_error.hpp"
#include "db/live_session.hpp"
#include "db/live_user.hpp"
#include "media/context.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_media {

inline constexpr std::uint32_t kCloseCode = 1;
inline constexpr std::uint32_t kPermissionDeniedCode = 403;

template <class S>
struct EffectTarget {
  const typename S::ServerContext& server;
  ConnectionContext<typename S::Participant>& context;
  typename S::State& state;
};

template <class S>
struct ConnectionEffect {
  struct Send {
    typename S::ServerEnvelope envelope;
  };
  struct HangupAndClose {
    std::string reason;
    std::uint32_t code = kCloseCode;
  };
  struct PublishChannelEvent {
    std::string community_id;
    std::string channel_id;
    vostrel_models::proto::SubscribeServerEnvelope envelope;
  };
  using ServiceEffect = typename S::Effect;

  std::variant<Send, HangupAndClose, PublishChannelEvent, ServiceEffect> value;
};
template <class S>
using ConnectionEffects = std::vector<ConnectionEffect<S>>;

template <class S>
ConnectionEffects<S> hangup_effects(std::string reason, std::uint32_t code = kCloseCode) {
  ConnectionEffects<S> effects;
  effects.push_back({typename ConnectionEffect<S>::HangupAndClose{std::move(reason), code}});
  return effects;
}

// The envelope as one datagram, encoded into `buffer`; its length is added to `counter`. A
// message of the service's own: a send queue full of relayed media does not lose it, and it goes
// after what is queued (a leave notice before the hang-up), or before it when `ahead` (a ping,
// whose answer keeps the connection alive). Error context "send <kind> message".
template <class S>
vostrel_common::Result<void> send_message(const typename S::ServerEnvelope& envelope,
                                          vostrel_net::webtransport::Session& connection,
                                          vostrel_models::proto::Buffer& buffer, std::uint64_t& counter,
                                          bool ahead = false) {
  buffer.clear();
  if (!envelope.encode_length_delimited(buffer)) return vostrel_common::fail(fmt::format("encode {} envelope", S::kKind));
  auto sent = connection.send_control_datagram(std::span<const std::uint8_t>(buffer), ahead);
  if (!sent) {
    return std::unexpected(vostrel_common::ErrorChain(sent.error().message()).context(fmt::format("send {} message", S::kKind)));
  }
  counter += buffer.size();
  return {};
}

// Closes at once with code 1 and `reason`.
template <class S>
void close_session(EffectTarget<S> target, std::string_view reason) {
  target.context.connection.close(kCloseCode, reason);
  vostrel_common::log::info(S::kLog.effects, fmt::format("closed {} connection", S::kKind),
                            {{"connection_id", target.context.connection_id}, {"reason", std::string(reason)}});
}

// The hang-up message with `reason` ("unknown" when empty or not UTF-8), the hang-up pause, then
// the close with `code` and `reason`.
template <class S>
boost::asio::awaitable<vostrel_common::Result<void>> hangup_and_close(EffectTarget<S> target, std::string reason,
                                                                      std::uint32_t code) {
  namespace asio = boost::asio;
  if (reason.empty() || !vostrel_common::utf8::is_valid(reason)) reason = "unknown";
  typename S::ServerEnvelope hangup;
  hangup.payload = typename S::Hangup{reason};
  auto sent = send_message<S>(hangup, target.context.connection, target.state.send_buffer, target.state.rx_bytes);
  if (!sent) co_return sent;
  // The client gets the time to read the hang-up before the session goes.
  asio::steady_timer pause(co_await asio::this_coro::executor, target.server.timings.hangup_delay);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  target.context.connection.close(code, reason);
  vostrel_common::log::info(S::kLog.effects, fmt::format("closed {} connection after hangup", S::kKind),
                            {{"connection_id", target.context.connection_id}, {"reason", reason}});
  co_return vostrel_common::Result<void>{};
}

// Queues `bytes` for every member of `session` here but the sender; no budget. A peer whose queue is
// full misses it (a line at `full_level` under `log_target`). Media goes through relay_frame
// (media/relay.hpp).
void fan_out_bytes(const ServiceContext& server, const std::string& sender_id, const MediaSession& session,
                   const SharedBytes& bytes, std::string_view log_target,
                   spdlog::level::level_enum full_level = spdlog::level::debug);

// The participant row's heartbeat and the live connection's refresh; a participation that is gone
// is no failure. Takes what it needs by value: it runs beside the connection's driver.
template <class S>
boost::asio::awaitable<vostrel_common::Result<void>> refresh_live_rows(vostrel_db::PoolPtr pool,
                                                                       typename S::Participant participant,
                                                                       std::string id) {
  const std::string session = participant.session_id.to_hyphenated();
  auto beat = co_await vostrel_db::live_session::participant_heartbeat(
      pool, S::kTables, participant.session_id, participant.user_ref);
  if (!beat) {
    if (beat.error().is(vostrel_db::LiveStoreErrorKind::SessionNotFound) ||
        beat.error().is(vostrel_db::LiveStoreErrorKind::ParticipantNotFound)) {
      vostrel_common::log::info(S::kLog.effects, fmt::format("live {} data does not match", S::kKind),
                                {{"session_id", session},
                                 {"connection_id", id},
                                 {"user_ref", participant.user_ref},
                                 {"e", beat.error().text()}});
      co_return vostrel_common::Result<void>{};
    }
    const std::string failed = std::string(S::kLog.heartbeat_failed) + beat.error().text();
    vostrel_common::log::error(
        S::kLog.effects, failed,
        {{"session_id", session}, {"connection_id", id}, {"user_ref", participant.user_ref}});
    co_return vostrel_common::fail(failed);
  }
  auto refreshed = co_await vostrel_db::live_user::refresh_live_connection(pool, participant.user_ref, id);
  if (!refreshed) {
    vostrel_common::log::warn(
        S::kLog.effects, "refresh live connection failed",
        {{"connection_id", id}, {"user_ref", participant.user_ref}, {"error", refreshed.error().text()}});
  }
  co_return vostrel_common::Result<void>{};
}

// Runs the effects in order; a hang-up ends the list (its result), any failure ends it with the
// error.
template <class S>
boost::asio::awaitable<vostrel_common::Result<void>> apply_effects(ConnectionEffects<S> effects, EffectTarget<S> target) {
  using Effect = ConnectionEffect<S>;
  for (auto& effect : effects) {
    if (auto* send = std::get_if<typename Effect::Send>(&effect.value)) {
      auto sent = send_message<S>(send->envelope, target.context.connection, target.state.send_buffer,
                                  target.state.rx_bytes);
      if (!sent) co_return sent;
    } else if (auto* hangup = std::get_if<typename Effect::HangupAndClose>(&effect.value)) {
      co_return co_await hangup_and_close<S>(target, std::move(hangup->reason), hangup->code);
    } else if (auto* publish = std::get_if<typename Effect::PublishChannelEvent>(&effect.value)) {
      auto published = co_await target.server.producer.produce_channel_event_str(
          std::move(publish->community_id), std::move(publish->channel_id), std::move(publish->envelope));
      if (!published) co_return published;
    } else {
      auto applied = co_await S::apply_effect(std::get<typename Effect::ServiceEffect>(effect.value), target);
      if (!applied) co_return applied;
    }
  }
  co_return vostrel_common::Result<void>{};
}

// After a join: the participation this user held on another connection is closed there as a
// duplicate, through the queue of the instance that holds that connection (`publish(channel, instance_id, connection_id)`); a
// rejoin on this same connection is no duplicate.
template <class S, class Publish>
boost::asio::awaitable<vostrel_common::Result<void>> close_previous_connection(
    EffectTarget<S> target, const vostrel_db::live_session::ParticipantJoin& previous, const std::string& session_text,
    std::string_view log_target, Publish publish) {
  const std::string& id = target.context.connection_id;
  // A connection whose instance is not known has nobody to ask: its rows expire.
  if (!previous || previous->previous_connection_id == id || previous->previous_instance_id.empty()) {
    co_return vostrel_common::Result<void>{};
  }
  auto requests = co_await target.server.rabbitmq.channel.get();
  if (!requests) co_return std::unexpected(std::move(requests.error()));
  auto sent = co_await publish(*requests, previous->previous_instance_id,
                               previous->previous_connection_id);
  if (!sent) co_return vostrel_common::fail(sent.error().text());
  vostrel_common::log::info(log_target,
                            fmt::format("Signaled to close old connection \"{}\" on host \"{}\"",
                                        previous->previous_connection_id, previous->previous_instance_id),
                            {{"connection_id", id}, {"session_id", session_text}});
  co_return vostrel_common::Result<void>{};
}

}  // namespace vostrel_media
