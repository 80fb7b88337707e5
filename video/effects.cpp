/*
 * Carries out the effects that handlers return for a video connection and queues encoded messages
 * for the other members of its session. apply_effects takes the list entry by entry and hands each
 * to a send, the hang-up, the event producer or one of two live-row updates. Sends of one
 * connection share its send_buffer and rx_bytes, so its effects must run one after another. Both
 * public fan-outs end in fan_out, which reaches peers only through the registry and never waits
 * for them.
 */
#include "video/effects.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "db/live_user.hpp"
#include "db/video_session.hpp"

namespace vostrel_video {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kTarget = "vostrel_video::video::effects";
// For lines about relayed packets, so that they can be filtered apart from the effects' own.
constexpr std::string_view kTxTarget = "vostrel_video::video::handlers::tx";

// Either kind means the live row is gone rather than that the store failed; both row updates below
// then report success and the connection goes on.
bool not_found(const vostrel_db::LiveStoreError& error) {
  return error.is(vostrel_db::LiveStoreErrorKind::SessionNotFound) ||
         error.is(vostrel_db::LiveStoreErrorKind::ParticipantNotFound);
}

// Renews the participant's row first and the live connection's row second. Only a real store
// failure on the first is returned as an error; when the participant row is gone, the second is
// not attempted.
asio::awaitable<Result<void>> refresh_live_rows(EffectTarget target) {
  auto participant = target.context.participant_cell->get();
  // The cell is empty until the join has filled it, so there is no row to refresh yet.
  if (!participant) co_return Result<void>{};
  const std::string& id = target.context.connection_id;
  const std::string session = participant->session_id.to_hyphenated();
  auto beat = co_await vostrel_db::video_session::participant_heartbeat(target.server.pool, participant->session_id,
                                                                        participant->user_ref);
  if (!beat) {
    if (not_found(beat.error())) {
      vostrel_common::log::info(kTarget, "live video data does not match",
                                {{"session_id", session},
                                 {"connection_id", id},
                                 {"user_ref", participant->user_ref},
                                 {"e", beat.error().text()}});
      co_return Result<void>{};
    }
    vostrel_common::log::error(kTarget, "participant_heartbeat failed: " + beat.error().text(),
                               {{"session_id", session}, {"connection_id", id}, {"user_ref", participant->user_ref}});
    co_return vostrel_common::fail("participant_heartbeat failed: " + beat.error().text());
  }
  auto refreshed = co_await vostrel_db::live_user::refresh_live_connection(target.server.pool, participant->user_ref, id);
  // Logged only: a failure here does not fail the effect, unlike one of the participant heartbeat
  // above.
  if (!refreshed) {
    vostrel_common::log::warn(kTarget, "refresh live connection failed",
                              {{"connection_id", id}, {"user_ref", participant->user_ref}, {"error", refreshed.error().text()}});
  }
  co_return Result<void>{};
}

// Stores the flag under the same rules as the heartbeat: nothing to do before the join, a missing
// row is success, any other store error goes back through apply_effects and ends its list.
asio::awaitable<Result<void>> set_camera(EffectTarget target, bool enabled) {
  auto participant = target.context.participant_cell->get();
  if (!participant) co_return Result<void>{};
  const std::string& id = target.context.connection_id;
  const std::string session = participant->session_id.to_hyphenated();
  auto updated = co_await vostrel_db::video_session::participant_set_camera_enabled(
      target.server.pool, participant->session_id, participant->user_ref, enabled);
  if (updated) co_return Result<void>{};
  if (not_found(updated.error())) {
    vostrel_common::log::info(kTarget, "live video camera flag update mismatch",
                              {{"session_id", session},
                               {"connection_id", id},
                               {"user_ref", participant->user_ref},
                               {"e", updated.error().text()}});
    co_return Result<void>{};
  }
  vostrel_common::log::error(kTarget, "participant_set_camera_enabled failed: " + updated.error().text(),
                             {{"session_id", session}, {"connection_id", id}, {"user_ref", participant->user_ref}});
  co_return vostrel_common::fail("participant_set_camera_enabled failed: " + updated.error().text());
}

// Offers the bytes to each member but the sender. A full queue or a peer that is gone costs only
// that peer the message, and the loop goes on. `relay` changes nothing but the log: packet drops
// are DEBUG under the tx target, while a full queue for any other message is a WARN.
void fan_out(const VideoServerContext& server, const std::string& sender_id, const std::vector<std::string>& members,
             const Bytes& bytes, bool relay) {
  for (const auto& peer : members) {
    if (peer == sender_id) continue;
    auto sent = server.registry->send_bytes(peer, bytes);
    if (sent) continue;
    if (sent.error() == SendBytesError::queue_full) {
      if (relay) {
        vostrel_common::log::debug(kTxTarget, "video fan-out dropped: peer queue full", {{"peer_id", peer}});
      } else {
        vostrel_common::log::warn(kTarget, "fan-out dropped: peer queue full", {{"peer_id", peer}});
      }
    } else {
      vostrel_common::log::debug(relay ? kTxTarget : kTarget,
                                 relay ? "video fan-out skipped: peer gone" : "fan-out skipped: peer gone",
                                 {{"peer_id", peer}});
    }
  }
}

}  // namespace

// A list of one entry. Anything a caller appends after it is not run, since apply_effects returns
// at the hang-up.
ConnectionEffects hangup_effects(std::string reason, std::uint32_t code) {
  ConnectionEffects effects;
  effects.push_back({ConnectionEffect::HangupAndClose{std::move(reason), code}});
  return effects;
}

Result<void> send_message(const proto::VideoServerEnvelope& envelope, wt::Session& connection, proto::Buffer& buffer,
                          std::uint64_t& counter) {
  // The buffer is reused between messages, so what the previous one left must go before encoding.
  buffer.clear();
  if (!envelope.encode_length_delimited(buffer)) return vostrel_common::fail("encode VideoServerEnvelope");
  auto sent = connection.send_datagram(std::span<const std::uint8_t>(buffer));
  if (!sent) return std::unexpected(ErrorChain(sent.error().message()).context("send video message"));
  // Counted only after the session took the datagram, with the length prefix included; a failed
  // encode or send leaves the counter as it was.
  counter += buffer.size();
  return {};
}

void close_video_session(EffectTarget target, std::string_view reason) {
  target.context.connection.close(kCloseCode, reason);
  vostrel_common::log::info(kTarget, "closed video connection", {{"connection_id", target.context.connection_id}});
}

asio::awaitable<Result<void>> hangup_and_close_video_session(EffectTarget target, std::string reason,
                                                             std::uint32_t code) {
  // Replaced before both uses, so neither the hang-up message nor the close carries invalid UTF-8.
  // An empty reason passes this check: the message then says "unknown" while the close keeps the
  // empty text.
  if (!vostrel_common::utf8::is_valid(reason)) reason = "unknown";
  proto::VideoServerEnvelope hangup;
  hangup.payload = proto::VideoHangup{reason.empty() ? std::string("unknown") : reason};
  auto sent = send_message(hangup, target.context.connection, target.state.send_buffer, target.state.rx_bytes);
  if (!sent) co_return sent;
  // The client gets the time to read the hang-up before the session goes.
  asio::steady_timer pause(co_await asio::this_coro::executor, target.server.timings.hangup_delay);
  // as_tuple returns the timer's error as a value instead of throwing, so a cancelled wait still
  // reaches the close.
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  target.context.connection.close(code, reason);
  vostrel_common::log::info(kTarget, "closed video connection after hangup",
                            {{"connection_id", target.context.connection_id}});
  co_return Result<void>{};
}

void fan_out_bytes(const VideoServerContext& server, const std::string& sender_id, const MediaSession& session,
                   const Bytes& bytes) {
  fan_out(server, sender_id, session.member_ids(), bytes, false);
}

void fan_out_bytes_with_rate_limit(const VideoServerContext& server, const std::string& sender_id,
                                   MediaSession& session, const Bytes& bytes) {
  const auto members = session.member_ids();
  // One charge covers every receiver: 1000 bytes in a session of 4 members cost 1000 * 3 = 3000.
  // The size test keeps the unsigned subtraction from wrapping around on an empty list. The charge
  // is not given back for peers whose queue turns out to be full.
  const std::uint64_t cost = members.size() > 1 ? bytes.size() * (members.size() - 1) : 0;
  if (!session.budget.try_take(cost)) {
    vostrel_common::log::debug(kTxTarget, "video fan-out dropped: session rate limit exceeded",
                               {{"session_id", session.session_id}, {"permits", std::to_string(cost)}});
    return;
  }
  // Uses the member list the cost was computed from, so a join or leave in between cannot make the
  // two differ.
  fan_out(server, sender_id, members, bytes, true);
}

// Takes the list by value because strings and envelopes are moved out of it. Effects already
// carried out are not undone when a later one fails. The target holds references, so the server,
// context and state must outlive the whole run.
asio::awaitable<Result<void>> apply_effects(ConnectionEffects effects, EffectTarget target) {
  for (auto& effect : effects) {
    if (auto* send = std::get_if<ConnectionEffect::Send>(&effect.value)) {
      auto sent = send_message(send->envelope, target.context.connection, target.state.send_buffer,
                               target.state.rx_bytes);
      if (!sent) co_return sent;
    } else if (auto* hangup = std::get_if<ConnectionEffect::HangupAndClose>(&effect.value)) {
      co_return co_await hangup_and_close_video_session(target, std::move(hangup->reason), hangup->code);
    } else if (auto* publish = std::get_if<ConnectionEffect::PublishChannelEvent>(&effect.value)) {
      auto published = co_await target.server.producer.produce_channel_event_str(
          std::move(publish->community_id), std::move(publish->channel_id), std::move(publish->envelope));
      if (!published) co_return published;
    } else if (std::holds_alternative<ConnectionEffect::RefreshLiveRows>(effect.value)) {
      auto refreshed = co_await refresh_live_rows(target);
      if (!refreshed) co_return refreshed;
    } else {
      // The last branch assumes SetCameraEnabled; an alternative added to the variant without its
      // own branch would make std::get throw here.
      auto set = co_await set_camera(target, std::get<ConnectionEffect::SetCameraEnabled>(effect.value).enabled);
      if (!set) co_return set;
    }
  }
  co_return Result<void>{};
}

}  // namespace vostrel_video
