/*
 * Undoes a joined screenshare connection in two parts that do not call each other. The destructor
 * handles the in-process registries without suspending; the coroutine removes the participant row,
 * then unregisters the live connection, then publishes one event for the channel. Each part finds
 * out for itself whether the broadcast ended, the first from the viewer registry and the second
 * from the database, because a newer connection may have taken it over.
 */
#include "video/screenshare/connection_guard.hpp"

#include "common/log.hpp"
#include "db/screenshare_session.hpp"
#include "events/media_refs.hpp"
#include "media/guard.hpp"

namespace vostrel_video::screenshare {

namespace asio = boost::asio;
using vostrel_media::Bytes;
namespace proto = vostrel_models::proto;
namespace media = vostrel_events::media;
namespace store = vostrel_db::screenshare_session;

namespace {
constexpr std::string_view kGuardTarget = "vostrel_video::screenshare::connection_guard";
}  // namespace

ViewerRegistryGuard::~ViewerRegistryGuard() {
  // A moved-from guard holds no registry and stops here, so the work is done once, by the guard
  // that ends up with the members.
  if (!viewers_) return;
  const std::string session_id = participant_.session_id.to_hyphenated();
  if (!participant_.is_broadcaster) {
    viewers_->leave(session_id, connection_id_);
    return;
  }
  // Only while this connection still broadcasts the session here: after a take-over the
  // viewers stay with the newer connection.
  auto viewers = viewers_->end_broadcast(session_id, connection_id_);
  if (!viewers) return;
  proto::ScreenshareServerEnvelope leave;
  leave.payload = proto::ScreenshareViewerLeave{
      media::timestamp_text(), connection_id_, session_id,
      media::community_ref(participant_.server_domain, participant_.community_id),
      media::channel_ref(participant_.channel_id), proto::UserRef{participant_.username, participant_.home_server}};
  // Encoded once; each viewer is sent the same shared bytes.
  const auto bytes = vostrel_media::share(vostrel_media::encode_envelope(leave));
  for (const auto& viewer : *viewers) {
    auto sent = registry_->send_bytes(viewer, bytes);
    if (!sent) {
      vostrel_common::log::warn(kGuardTarget, "send ScreenshareViewerLeave to viewer",
                                {{"viewer_id", viewer}, {"error", std::string(text(sent.error()))}});
    }
    // Asked for even when the send failed, so a viewer that missed the message is still told to
    // hang up.
    registry_->close_connection(viewer, "session.leave");
  }
}

// Takes its arguments by value because the coroutine frame must own them: it can outlive the
// connection that started it.
asio::awaitable<void> clean_up_screenshare_connection(ScreenshareParticipantContext participant,
                                                      std::string connection_id, vostrel_db::PoolPtr pool,
                                                      vostrel_events::ChannelEventsProducer producer) {
  const bool is_broadcaster = participant.is_broadcaster;
  const std::string session_text = participant.session_id.to_hyphenated();
  auto removed =
      co_await store::participant_remove(pool, participant.session_id, participant.user_ref, connection_id);
  bool broadcast_ended = false;
  if (removed) {
    if (*removed == vostrel_db::live_session::RemoveOutcome::removed) {
      vostrel_common::log::info(kGuardTarget, "removed screenshare participant",
                                {{"session_id", session_text}, {"connection_id", connection_id}});
      // True only when this connection's own row went; any other outcome leaves the question to
      // end_broadcast_of_connection below.
      broadcast_ended = is_broadcaster;
    }
  } else if (!removed.error().is(vostrel_db::LiveStoreErrorKind::SessionNotFound) &&
             !removed.error().is(vostrel_db::LiveStoreErrorKind::ParticipantNotFound)) {
    vostrel_common::log::warn(
        kGuardTarget, "remove screenshare participant failed",
        {{"session_id", session_text}, {"connection_id", connection_id}, {"error", removed.error().text()}});
  }
  // A broadcaster whose participation moved elsewhere may still host the broadcast: it ends with
  // this connection, unless a newer connection took it over.
  bool goes_on = false;
  if (is_broadcaster && !broadcast_ended) {
    auto ended = co_await store::end_broadcast_of_connection(pool, participant.session_id, connection_id);
    // Only a clear held_by_another keeps the event back; if the database call fails, goes_on stays
    // false and the session is announced as closed.
    goes_on = ended && *ended == vostrel_db::live_session::CloseIfHeld::held_by_another;
  }

  // Runs before the early return, because the live connection is this one's own and ends even if
  // the broadcast goes on elsewhere.
  co_await vostrel_media::unregister_live_connection_and_announce(pool, producer, participant.user_ref,
                                                                  connection_id, kGuardTarget);

  // Never taken for a viewer, since goes_on can only be set for a broadcaster.
  if (goes_on) co_return;
  proto::SubscribeServerEnvelope event;
  auto community = media::community_ref(participant.server_domain, participant.community_id);
  auto channel = media::channel_ref(participant.channel_id);
  if (is_broadcaster) {
    event.payload = proto::ScreenshareSessionClosed{media::timestamp_text(), std::move(community), std::move(channel),
                                                    proto::UserRef{participant.username, participant.home_server}};
  } else {
    // The broadcaster as the path named it: a part that is missing reads as empty text.
    const auto at = participant.broadcaster_user_ref.find('@');
    // With "ann@b@c" this gives the name "ann" and the home "b"; with "ann" alone, find returns
    // npos, substr takes the whole text and home stays empty.
    const std::string name = participant.broadcaster_user_ref.substr(0, at);
    std::string home;
    if (at != std::string::npos) {
      home = participant.broadcaster_user_ref.substr(at + 1);
      home = home.substr(0, home.find('@'));
    }
    event.payload = proto::ScreenshareSessionViewerLeave{
        media::timestamp_text(), std::move(community), std::move(channel), proto::UserRef{name, home},
        proto::UserRef{participant.username, participant.home_server}};
  }
  producer.produce_channel_event_str_detached(participant.community_id.to_base62(), participant.channel_id.to_base62(),
                                              std::move(event));
}

}  // namespace vostrel_video::screenshare
