/*
 * Carries out the effects that handlers return for one subscription connection, and tidies up when
 * that connection ends. apply_effects walks the list on the caller's coroutine; its messages go
 * out through send_message, which reuses the connection's encode buffer and counts the bytes
 * written. Refreshing the live row is spawned as a coroutine of its own, so slow database calls do
 * not hold up the list. That coroutine and ConnectionGuard share one LiveRefresh: `running` keeps
 * refreshes from overlapping, and `ended` is checked before a connection is registered anew.
 */
#include "subscribe/effects.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/time_text.hpp"
#include "common/utf8.hpp"
#include "subscribe/live.hpp"

namespace vostrel_subscribe {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

constexpr std::string_view kEffectsTarget = "vostrel_subscribe::connection";

// Holds copies of what it needs: the driver may end before it does.
asio::awaitable<void> refresh_live_connection(vostrel_db::PoolPtr pool,
                                              vostrel_events::ChannelEventsProducer producer,
                                              std::string user_ref, std::string username,
                                              std::string home_server, std::string id,
                                              std::shared_ptr<LiveRefresh> refresh) {
  // Clears `running` on each way out, an exception included. Without this, one failed refresh
  // would block later ones for the rest of the connection.
  struct Finished {
    LiveRefresh& refresh;
    ~Finished() { refresh.running = false; }
  } finished{*refresh};
  auto refreshed = co_await live::refresh_connection(pool, user_ref, id);
  if (!refreshed) {
    vostrel_common::log::error(
        kEffectsTarget, "live user heartbeat failed",
        {{"connection_id", id}, {"user_ref", user_ref}, {"error", refreshed.error().report()}});
    co_return;
  }
  // True means that the row still held this connection, so nothing more is needed. `ended` is read
  // after the wait because the connection may have closed while the database call was pending;
  // registering then would show a closed connection as live.
  if (*refreshed || refresh->ended) co_return;
  // The row or this connection in it is gone (purged after a long pause): register anew.
  auto change = co_await live::register_connection(pool, user_ref, username, home_server, id);
  if (!change) {
    vostrel_common::log::error(
        kEffectsTarget, "live user heartbeat re-register failed",
        {{"connection_id", id}, {"user_ref", user_ref}, {"error", change.error().report()}});
    co_return;
  }
  live::publish_presence(producer, *change);
}

}  // namespace

std::string close_reason_str(std::string_view reason) {
  return vostrel_common::utf8::is_valid(reason) ? std::string(reason) : std::string("unknown");
}

// The cast gives the formatter nanosecond ticks whatever resolution the platform's system_clock
// has.
std::string answer_timestamp() {
  return vostrel_common::to_display_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

asio::awaitable<Result<void>> send_message(proto::SubscribeServerEnvelope envelope, wt::SendStream& send,
                                           proto::Buffer& encode_buffer, std::uint64_t& bytes_out) {
  // The buffer still holds the previous message. Both the write and the byte count below take the
  // whole buffer, so old bytes would be sent again if they stayed.
  encode_buffer.clear();
  if (auto encoded = envelope.encode_length_delimited(encode_buffer); !encoded) {
    co_return std::unexpected(ErrorChain(encoded.error().message()).context("encode RX packet"));
  }
  // The span points into `encode_buffer`, so the buffer must not change until this write has
  // completed.
  auto written = co_await send.write(std::span<const std::uint8_t>(encode_buffer));
  if (!written) co_return std::unexpected(ErrorChain(written.error().message()).context("send outbound"));
  // Counted after a successful write only, with the length prefix included.
  bytes_out += encode_buffer.size();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> hangup_and_close(EffectTarget target, std::string reason, std::uint32_t code) {
  proto::SubscribeServerEnvelope hangup;
  hangup.payload = proto::SubscribeHangup{close_reason_str(reason)};
  auto sent = co_await send_message(std::move(hangup), target.send, target.state.encode_buffer,
                                    target.state.bytes_out);
  if (!sent) co_return sent;
  // The client gets the time to read the hang-up before the session goes.
  asio::steady_timer pause(co_await asio::this_coro::executor, target.timings.hangup_delay);
  // as_tuple hands back the timer's error as a value instead of throwing it, so the close below
  // still runs when the wait is aborted.
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  target.context.session.close(code, reason);
  vostrel_common::log::info(kEffectsTarget, "closed subscribe connection after hangup",
                            {{"connection_id", target.context.connection_id}});
  co_return Result<void>{};
}

// Takes the list by value because envelopes, reasons and keys are moved out of it as they are
// used. Each send is awaited before the next effect starts, so messages keep the order in which
// the handler listed them.
asio::awaitable<Result<void>> apply_effects(ConnectionEffects effects, EffectTarget target) {
  for (auto& effect : effects) {
    if (auto* send = std::get_if<ConnectionEffect::Send>(&effect.value)) {
      auto sent = co_await send_message(std::move(send->envelope), target.send, target.state.encode_buffer,
                                        target.state.bytes_out);
      if (!sent) co_return sent;
    } else if (auto* hangup = std::get_if<ConnectionEffect::HangupAndClose>(&effect.value)) {
      co_return co_await hangup_and_close(target, std::move(hangup->reason), hangup->code);
    } else if (std::holds_alternative<ConnectionEffect::Close>(effect.value)) {
      target.context.session.close(kCloseCode, "subscribe.disconnect");
      vostrel_common::log::info(kEffectsTarget, "closed subscribe connection after client disconnect",
                                {{"connection_id", target.context.connection_id}});
      co_return Result<void>{};
    } else if (auto* set = std::get_if<ConnectionEffect::SetSubscriptions>(&effect.value)) {
      // A failure ends the run here, so a success message listed after this effect is not sent for
      // subscriptions that were not installed.
      auto installed = target.context.registry->set_subscriptions(target.context.connection_id, std::move(set->keys));
      if (!installed) {
        co_return vostrel_common::fail(fmt::format("failed to set subscriptions: {}", text(installed.error())));
      }
    } else {
      // RefreshLiveConnection is reached by elimination: a new alternative in the variant would
      // also land here unless it gets its own branch. The effect is dropped, not queued, when the
      // user is not fully recorded or a refresh is still running.
      auto& state = target.state;
      if (!state.user_ref_text || !state.username || !state.home_server || state.live_refresh->running)
        continue;
      // Set before the spawn rather than inside the coroutine, so that another refresh effect
      // handled before the coroutine starts already sees it.
      state.live_refresh->running = true;
      // The completion handler discards an exception, so a refresh that throws does not disturb
      // the driver.
      asio::co_spawn(co_await asio::this_coro::executor,
                     refresh_live_connection(target.context.pool, target.context.producer,
                                             *state.user_ref_text, *state.username, *state.home_server,
                                             target.context.connection_id, state.live_refresh),
                     [](std::exception_ptr) {});
    }
  }
  co_return Result<void>{};
}

// The parameters are values because the guard spawns this from its destructor, and its own members
// are gone while the coroutine runs on.
asio::awaitable<void> clean_up_live_connection(vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer,
                                               std::string user_ref, std::string connection_id) {
  auto change = co_await live::unregister_connection(pool, user_ref, connection_id);
  if (!change) {
    vostrel_common::log::warn(
        kEffectsTarget, "unregister live connection failed",
        {{"connection_id", connection_id}, {"user_ref", user_ref}, {"error", change.error().report()}});
    co_return;
  }
  if (change->status == live::PresenceChange::Status::offline) live::publish_presence(producer, *change);
}

ConnectionGuard::ConnectionGuard(std::string connection_id, ConnectionRegistryPtr registry,
                                 vostrel_db::PoolPtr pool,
                                 std::shared_ptr<AuthenticatedUserCell> authenticated_user,
                                 vostrel_events::ChannelEventsProducer producer,
                                 std::shared_ptr<LiveRefresh> live_refresh, asio::any_io_executor executor)
    : connection_id_(std::move(connection_id)),
      registry_(std::move(registry)),
      pool_(std::move(pool)),
      authenticated_user_(std::move(authenticated_user)),
      producer_(std::move(producer)),
      live_refresh_(std::move(live_refresh)),
      executor_(std::move(executor)) {}

// A destructor cannot wait, so the registry entry and the `ended` flag are dealt with at once and
// the database work is spawned. The flag is set before the clean-up starts: a refresh that resumes
// later sees it and does not register the connection again.
ConnectionGuard::~ConnectionGuard() {
  registry_->remove(connection_id_);
  live_refresh_->ended = true;
  // Authentication fills this cell before it registers the live row, so an empty cell means that
  // there is nothing to unregister.
  auto user = authenticated_user_->get();
  if (!user) return;
  // Outlives the session: runs to its end on its own.
  asio::co_spawn(executor_, clean_up_live_connection(pool_, producer_, std::move(*user), connection_id_),
                 [](std::exception_ptr) {});
}

}  // namespace vostrel_subscribe
