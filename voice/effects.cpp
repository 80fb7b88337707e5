/*
 * Carries out connection effects in list order and copies already encoded messages to a session's
 * members. apply_effects takes the list and hands each effect to a helper: a datagram to the
 * client, a hang-up, a channel event, a flag stored on the participant row, or a refresh of the
 * live rows. A failed send, publish or heartbeat ends the list with an error, while a flag that
 * could not be stored is only logged. The two fan_out_bytes functions stand apart from that list
 * and share fan_out, which puts bytes in peers' queues. Outgoing envelopes are encoded into the
 * connection's one send_buffer.
 */
#include "voice/effects.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "db/live_user.hpp"
#include "db/voice_session.hpp"

namespace vostrel_voice {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kTarget = "vostrel_voice::connection::effects";

// Stores one flag on the participant row: muted when muted_flag is true, deafened otherwise. With
// an empty participant cell there is no row to name, so nothing happens. A store error is logged
// and not returned, so the effects after it in the list still run.
asio::awaitable<void> set_flag(EffectTarget target, bool muted_flag, bool value) {
  auto participant = target.context.participant_cell->get();
  if (!participant) co_return;
  auto updated = muted_flag ? co_await vostrel_db::voice_session::participant_set_muted(
                                  target.server.pool, participant->session_id, participant->user_ref, value)
                            : co_await vostrel_db::voice_session::participant_set_deafened(
                                  target.server.pool, participant->session_id, participant->user_ref, value);
  if (!updated) {
    vostrel_common::log::warn(kTarget, "participant flag update failed",
                              {{"connection_id", target.context.connection_id}, {"error", updated.error().text()}});
  }
}

// Renews the participant row first and the live connection row second. Only a heartbeat error
// other than a missing row reaches the caller, where it ends the effect list; an empty participant
// cell counts as success.
asio::awaitable<Result<void>> refresh_live_rows(EffectTarget target) {
  auto participant = target.context.participant_cell->get();
  if (!participant) co_return Result<void>{};
  const std::string& id = target.context.connection_id;
  auto beat = co_await vostrel_db::voice_session::participant_heartbeat(target.server.pool, participant->session_id,
                                                                        participant->user_ref);
  if (!beat) {
    // A missing session or participant row means there is nothing left to renew, so it is reported
    // as success and the connection carries on. The live connection row is not refreshed in that
    // case.
    if (beat.error().is(vostrel_db::LiveStoreErrorKind::SessionNotFound) ||
        beat.error().is(vostrel_db::LiveStoreErrorKind::ParticipantNotFound)) {
      vostrel_common::log::info(kTarget, "live voice data does not match", {{"connection_id", id}});
      co_return Result<void>{};
    }
    vostrel_common::log::error(kTarget, "participant_heartbeat failed: " + beat.error().text(),
                               {{"connection_id", id}});
    co_return vostrel_common::fail("participant_heartbeat failed: " + beat.error().text());
  }
  auto refreshed = co_await vostrel_db::live_user::refresh_live_connection(target.server.pool, participant->user_ref, id);
  if (!refreshed) {
    vostrel_common::log::warn(kTarget, "refresh live connection failed",
                              {{"connection_id", id}, {"error", refreshed.error().text()}});
  }
  co_return Result<void>{};
}

// Members are compared with sender_id, so both must be connection ids, and the sender gets no copy
// of its own message. A full queue or a vanished peer costs only that peer the message, and the
// loop goes on. The text in what is put before the log message and needs its own trailing space:
// "voice " gives "voice fan-out skipped: peer gone".
void fan_out(const VoiceServerContext& server, const std::string& sender_id, const std::vector<std::string>& members,
             const Bytes& bytes, std::string_view what) {
  for (const auto& peer : members) {
    if (peer == sender_id) continue;
    auto sent = server.registry->send_bytes(peer, bytes);
    if (sent) continue;
    vostrel_common::log::debug(kTarget,
                               sent.error() == SendBytesError::queue_full
                                   ? fmt::format("{}fan-out dropped: peer queue full", what)
                                   : fmt::format("{}fan-out skipped: peer gone", what),
                               {{"peer_id", peer}});
  }
}

}  // namespace

// Encodes one length-prefixed envelope and sends it as a single datagram. The buffer is cleared
// first because it is reused between calls and would otherwise still hold the previous message.
// The counter grows by the encoded size, prefix included, and only once the session has accepted
// the datagram.
Result<void> send_message(const proto::VoiceServerEnvelope& envelope, wt::Session& connection, proto::Buffer& buffer,
                          std::uint64_t& counter) {
  buffer.clear();
  if (!envelope.encode_length_delimited(buffer)) return vostrel_common::fail("encode VoiceServerEnvelope");
  auto sent = connection.send_datagram(std::span<const std::uint8_t>(buffer));
  if (!sent) return std::unexpected(ErrorChain(sent.error().message()).context("send voice message"));
  counter += buffer.size();
  return {};
}

// Closes at once with kCloseCode and sends no hang-up message first;
// hangup_and_close_voice_session is the variant that tells the client why.
void close_voice_session(EffectTarget target, std::string_view reason) {
  target.context.connection.close(kCloseCode, reason);
  vostrel_common::log::info(kTarget, "closed voice connection",
                            {{"connection_id", target.context.connection_id}, {"reason", std::string(reason)}});
}

// The reason is taken by value because it is needed again after the pause, when a caller's string
// might be gone. It goes out twice, in the hang-up message and in the close. If the message cannot
// be sent, the error is returned without the pause or the close.
asio::awaitable<Result<void>> hangup_and_close_voice_session(EffectTarget target, std::string reason,
                                                             std::uint32_t code) {
  proto::VoiceServerEnvelope hangup;
  hangup.payload = proto::VoiceHangup{reason};
  auto sent = send_message(hangup, target.context.connection, target.state.send_buffer, target.state.rx_bytes);
  if (!sent) co_return sent;
  // The client gets the time to read the hang-up before the session goes.
  asio::steady_timer pause(co_await asio::this_coro::executor, target.server.timings.hangup_delay);
  // as_tuple turns an aborted wait into a returned error code instead of an exception, so the
  // close below is still reached.
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  target.context.connection.close(code, reason);
  vostrel_common::log::info(kTarget, "closed voice connection after hangup",
                            {{"connection_id", target.context.connection_id}, {"reason", reason}});
  co_return Result<void>{};
}

void fan_out_bytes(const VoiceServerContext& server, const std::string& sender_id, const SessionState& session,
                   const Bytes& bytes) {
  fan_out(server, sender_id, session.member_ids(), bytes, "");
}

// Charges the session's budget for the copies to be queued before queuing any. It is all or
// nothing: when the budget cannot cover the cost, no peer gets the message. Price and delivery use
// the same member list, so they agree even if the membership changes.
void fan_out_bytes_with_rate_limit(const VoiceServerContext& server, const std::string& sender_id,
                                   SessionState& session, const Bytes& bytes) {
  const auto members = session.member_ids();
  // The sender is counted among the members and gets no copy: 1200 bytes in a session of five cost
  // 4 * 1200 = 4800. The test for more than one member also keeps the unsigned subtraction from
  // wrapping on an empty list.
  const std::uint64_t cost = members.size() > 1 ? bytes.size() * (members.size() - 1) : 0;
  if (!session.budget.try_take(cost)) {
    vostrel_common::log::debug(kTarget, "voice fan-out dropped: session rate limit exceeded",
                               {{"session_id", session.session_id}, {"permits", std::to_string(cost)}});
    return;
  }
  fan_out(server, sender_id, members, bytes, "voice ");
}

asio::awaitable<Result<void>> apply_effects(ConnectionEffects effects, EffectTarget target) {
  for (auto& effect : effects) {
    if (auto* send = std::get_if<ConnectionEffect::Send>(&effect.value)) {
      auto sent = send_message(send->envelope, target.context.connection, target.state.send_buffer,
                               target.state.rx_bytes);
      if (!sent) co_return sent;
    } else if (auto* hangup = std::get_if<ConnectionEffect::HangupAndClose>(&effect.value)) {
      // A hang-up ends the list: effects placed after it are not run, so it belongs last.
      co_return co_await hangup_and_close_voice_session(target, std::move(hangup->reason), hangup->code);
    } else if (auto* publish = std::get_if<ConnectionEffect::PublishChannelEvent>(&effect.value)) {
      auto published = co_await target.server.producer.produce_channel_event_str(
          std::move(publish->community_id), std::move(publish->channel_id), std::move(publish->envelope));
      if (!published) co_return published;
    } else if (std::holds_alternative<ConnectionEffect::Mute>(effect.value)) {
      co_await set_flag(target, true, true);
    } else if (std::holds_alternative<ConnectionEffect::Unmute>(effect.value)) {
      co_await set_flag(target, true, false);
    } else if (std::holds_alternative<ConnectionEffect::Deafen>(effect.value)) {
      co_await set_flag(target, false, true);
    } else if (std::holds_alternative<ConnectionEffect::Undeafen>(effect.value)) {
      co_await set_flag(target, false, false);
    } else {
      // This branch takes every effect kind not tested above, so a new kind needs its own branch
      // before it.
      auto refreshed = co_await refresh_live_rows(target);
      if (!refreshed) co_return refreshed;
    }
  }
  co_return Result<void>{};
}

}  // namespace vostrel_voice
