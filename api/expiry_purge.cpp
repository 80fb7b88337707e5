/*
 * Clears expired live sessions and join records from the database on a fixed time grid and tells
 * subscribers what went. run_expiry_purge holds the timer and awaits one run_expiry_purge_pass at
 * a time, so passes of one task do not overlap. A pass walks kLiveKinds, whose rows join a
 * database step to its failure text and event builder, and hands each step a callback. From the
 * PurgeStats given to that callback come first the session-closed events, then the offline
 * changes. The recruitment step runs last and takes no callback.
 */
#include "api/expiry_purge.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "db/recruitment.hpp"
#include "db/screenshare_session.hpp"
#include "db/video_session.hpp"
#include "db/voice_session.hpp"
#include "events/media_refs.hpp"
#include "events/presence.hpp"

namespace vostrel_api::server {

namespace {

constexpr std::string_view kLogTarget = "vostrel_api::server";
constexpr auto kPeriod = std::chrono::seconds(10);
constexpr std::int32_t kOffline = 0;

namespace proto = vostrel_models::proto;
namespace media = vostrel_events::media;
using vostrel_db::live_user::ClosedSession;
using vostrel_db::live_user::PresenceTransition;
using vostrel_db::live_user::PurgeStats;
using LiveStep = boost::asio::awaitable<std::expected<PurgeStats, vostrel_db::LivePurgeError>> (*)(
    vostrel_db::PoolPtr, vostrel_db::live_user::PurgeAnnounce);

using ClosedEvent = proto::SubscribeServerEnvelope (*)(const std::string& domain, const ClosedSession& session);

// One row per kind of live session. The pass handles the kinds only through these three members,
// so a further kind needs a row in kLiveKinds and no change to the loop.
struct LiveKind {
  LiveStep step;
  std::string_view failure_message;
  ClosedEvent closed_event;
};

// Serves the closed events that are built from exactly a timestamp, a community and a channel, in
// that order. The screenshare event also carries its broadcaster, so it has a builder of its own.
template <class Closed>
proto::SubscribeServerEnvelope session_closed(const std::string& domain, const ClosedSession& session) {
  proto::SubscribeServerEnvelope event;
  event.payload =
      Closed{media::timestamp_text(), media::community_ref(domain, session.community_id), media::channel_ref(session.channel_id)};
  return event;
}

// The broadcaster as its reference reads: the name before the first '@', the home server after it.
proto::SubscribeServerEnvelope broadcast_closed(const std::string& domain, const ClosedSession& session) {
  const std::string& ref = session.broadcaster_user_ref;
  const auto at = ref.find('@');
  // "u1@host" gives at = 2, hence "u1" and "host"; "u1@a@b" splits at the first '@' into "u1" and
  // "a@b". Without an '@', substr(0, npos) keeps the whole text as the name and the home server is
  // empty.
  proto::UserRef broadcaster{ref.substr(0, at), at == std::string::npos ? std::string() : ref.substr(at + 1)};
  proto::SubscribeServerEnvelope event;
  event.payload = proto::ScreenshareSessionClosed{media::timestamp_text(), media::community_ref(domain, session.community_id),
                                                  media::channel_ref(session.channel_id), std::move(broadcaster)};
  return event;
}

const LiveKind kLiveKinds[] = {
    {vostrel_db::voice_session::purge_expired_live_voice_records, "live voice purge failed",
     session_closed<proto::VoiceSessionClosed>},
    {vostrel_db::video_session::purge_expired_live_video_records, "live video purge failed",
     session_closed<proto::VideoSessionClosed>},
    {vostrel_db::screenshare_session::purge_expired_live_screenshare_records, "live screenshare purge failed",
     broadcast_closed},
};

// Announces once the deletions have committed, before the table maintenance, so a failing
// maintenance statement never leaves a purged user shown online.
void announce_offline(const vostrel_events::ChannelEventsProducer& producer, const PurgeStats& stats) {
  auto changes = stats.purged_offline_changes();
  if (!changes) return;
  for (auto& change : *changes) {
    // The changes can carry other transitions too; publishing those here would report a user as
    // offline who is not.
    if (change.transition != PresenceTransition::Offline) continue;
    vostrel_events::presence::publish_user_status_change(producer, std::move(change.user_ref),
                                                         std::move(change.username), std::move(change.home_server),
                                                         kOffline);
  }
}

}  // namespace

boost::asio::awaitable<void> run_expiry_purge_pass(vostrel_db::PoolPtr pool,
                                                   vostrel_events::ChannelEventsProducer producer,
                                                   std::string server_domain) {
  for (const auto& kind : kLiveKinds) {
    // Captures by reference: kind, producer and server_domain live at least until the co_await
    // below ends, so the step must not keep the callback beyond its own run.
    vostrel_db::live_user::PurgeAnnounce announce = [&](const PurgeStats& stats) {
      for (const auto& session : stats.closed_sessions) {
        producer.produce_channel_event_str_detached(session.community_id.to_base62(), session.channel_id.to_base62(),
                                                    kind.closed_event(server_domain, session));
      }
      announce_offline(producer, stats);
    };
    // The pool is copied rather than moved because the later kinds and the recruitment step still
    // use it.
    auto step = kind.step(pool, std::move(announce));
    auto done = co_await std::move(step);
    // A failure does not mean that nothing was announced: the callback runs before the table
    // maintenance, which can fail after it.
    if (!done) vostrel_common::log::warn(kLogTarget, kind.failure_message, {{"error", done.error().text()}});
  }
  // The purged join records are not announced.
  auto recruitment = co_await vostrel_db::recruitment::purge_expired_recruitment_records(pool);
  if (!recruitment) {
    vostrel_common::log::warn(kLogTarget, "recruitment purge failed", {{"error", recruitment.error().text()}});
  }
}

// The arguments are taken by value because an awaitable starts lazily: the coroutine frame then
// owns them for as long as the loop runs, whatever happens to the caller's variables.
boost::asio::awaitable<void> run_expiry_purge(vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer,
                                              std::string server_domain) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // A deadline already past fires at once: overdue passes run back to back until the grid
    // has caught up.
    timer.expires_at(next);
    boost::system::error_code ec;
    // redirect_error puts a failed wait into ec; without it the error would be thrown and would
    // end the loop.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Counts from the previous deadline, not from the present time, so the length of a pass does
    // not shift the grid. If the pass due at 0 s takes 25 s, those due at 10 s and 20 s run
    // straight after it, and the timer then waits for 30 s.
    next += kPeriod;
    co_await run_expiry_purge_pass(pool, producer, server_domain);
  }
}

}  // namespace vostrel_api::server
