#include "video/screenshare/effects.hpp"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "db/live_user.hpp"
#include "db/screenshare_session.hpp"

namespace vostrel_video::screenshare {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kTarget = "vostrel_video::screenshare::effects";

asio::awaitable<Result<void>> refresh_live_rows(EffectTarget target) {
  auto participant = target.context.screenshare_participant_cell->get();
  if (!participant) co_return Result<void>{};
  const std::string& id = target.context.connection_id;
  const std::string session = participant->session_id.to_hyphenated();
  auto beat = co_await vostrel_db::screenshare_session::participant_heartbeat(target.server.pool,
                                                                              participant->session_id,
                                                                              participant->user_ref);
  if (!beat) {
    if (beat.error().is(vostrel_db::LiveStoreErrorKind::SessionNotFound) ||
        beat.error().is(vostrel_db::LiveStoreErrorKind::ParticipantNotFound)) {
      vostrel_common::log::info(kTarget, "live screenshare data does not match",
                                {{"session_id", session},
                                 {"connection_id", id},
                                 {"user_ref", participant->user_ref},
                                 {"e", beat.error().text()}});
      co_return Result<void>{};
    }
    vostrel_common::log::error(kTarget, "screenshare participant_heartbeat failed: " + beat.error().text(),
                               {{"session_id", session}, {"connection_id", id}, {"user_ref", participant->user_ref}});
    co_return vostrel_common::fail("screenshare participant_heartbeat failed: " + beat.error().text());
  }
  auto refreshed =
      co_await vostrel_db::live_user::refresh_live_connection(target.server.pool, participant->user_ref, id);
  if (!refreshed) {
    vostrel_common::log::warn(kTarget, "refresh live connection failed",
                              {{"connection_id", id},
                               {"user_ref", participant->user_ref},
                               {"error", refreshed.error().text()}});
  }
  co_return Result<void>{};
}

}  // namespace

ScreenshareEffects screenshare_hangup_effects(std::string reason, std::uint32_t code) {
  ScreenshareEffects effects;
  effects.push_back({ScreenshareEffect::HangupAndClose{code, std::move(reason)}});
  return effects;
}

Bytes encode_screenshare_server_envelope(const proto::ScreenshareServerEnvelope& envelope) {
  proto::Buffer buffer;
  if (!envelope.encode_length_delimited(buffer)) throw std::logic_error("encode ScreenshareServerEnvelope");
  return Bytes(buffer.begin(), buffer.end());
}

Result<void> send_screenshare_message(const proto::ScreenshareServerEnvelope& envelope, wt::Session& connection,
                                      proto::Buffer& buffer, std::uint64_t& counter) {
  buffer.clear();
  if (!envelope.encode_length_delimited(buffer)) return vostrel_common::fail("encode ScreenshareServerEnvelope");
  auto sent = connection.send_datagram(std::span<const std::uint8_t>(buffer));
  if (!sent) return std::unexpected(ErrorChain(sent.error().message()).context("send screenshare message"));
  counter += buffer.size();
  return {};
}

void close_screenshare_connection(EffectTarget target, std::string_view reason) {
  target.context.connection.close(kCloseCode, reason);
  vostrel_common::log::info(kTarget, "closed screenshare connection", {{"connection_id", target.context.connection_id}});
}

asio::awaitable<Result<void>> hangup_and_close_screenshare_connection(EffectTarget target, std::string reason,
                                                                      std::uint32_t code) {
  if (!vostrel_common::utf8::is_valid(reason)) reason = "unknown";
  proto::ScreenshareServerEnvelope hangup;
  hangup.payload = proto::ScreenshareHangup{reason.empty() ? std::string("unknown") : reason};
  auto sent = send_screenshare_message(hangup, target.context.connection, target.state.send_buffer,
                                       target.state.rx_bytes);
  if (!sent) co_return sent;
  // The client gets the time to read the hang-up before the session goes.
  asio::steady_timer pause(co_await asio::this_coro::executor, target.server.timings.hangup_delay);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  target.context.connection.close(code, reason);
  vostrel_common::log::info(kTarget, "closed screenshare connection after hangup",
                            {{"connection_id", target.context.connection_id}});
  co_return Result<void>{};
}

void fan_out_to_viewers_with_rate_limit(const VideoServerContext& server, ViewerSessionState& session,
                                        const Bytes& bytes) {
  const auto viewers = session.viewer_ids();
  const std::uint64_t permits = static_cast<std::uint64_t>(bytes.size()) * viewers.size();
  if (permits > 0 && !session.byte_budget.try_take(permits)) {
    vostrel_common::log::debug(kTarget, "screenshare fan-out dropped: rate limit",
                               {{"session_id", session.session_id}, {"permits", std::to_string(permits)}});
    return;
  }
  for (const auto& viewer : viewers) {
    auto sent = server.registry->send_bytes(viewer, bytes);
    if (sent) continue;
    if (sent.error() == SendBytesError::queue_full) {
      vostrel_common::log::debug(kTarget, "screenshare fan-out dropped: queue full", {{"peer_id", viewer}});
    } else {
      vostrel_common::log::debug(kTarget, "screenshare fan-out skipped: peer gone", {{"peer_id", viewer}});
    }
  }
}

asio::awaitable<Result<void>> apply_screenshare_effects(ScreenshareEffects effects, EffectTarget target) {
  for (auto& effect : effects) {
    if (auto* send = std::get_if<ScreenshareEffect::Send>(&effect.value)) {
      auto sent = send_screenshare_message(send->envelope, target.context.connection, target.state.send_buffer,
                                           target.state.rx_bytes);
      if (!sent) co_return sent;
    } else if (auto* hangup = std::get_if<ScreenshareEffect::HangupAndClose>(&effect.value)) {
      co_return co_await hangup_and_close_screenshare_connection(target, std::move(hangup->reason), hangup->code);
    } else if (auto* publish = std::get_if<ScreenshareEffect::PublishChannelEvent>(&effect.value)) {
      auto published = co_await target.server.producer.produce_channel_event_str(
          std::move(publish->community_id), std::move(publish->channel_id), std::move(publish->envelope));
      if (!published) co_return published;
    } else {
      auto refreshed = co_await refresh_live_rows(target);
      if (!refreshed) co_return refreshed;
    }
  }
  co_return Result<void>{};
}

}  // namespace vostrel_video::screenshare
