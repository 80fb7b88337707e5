#pragma once
// The video session store: a channel's live video session (at most one unexpired per
// channel, keyed by the channel), its participants with their camera flag, and the user's active
// video session in live_users. Refusals are LiveStoreError kinds SessionNotFound and
// ParticipantNotFound (VideoSessionError); other failures are the pool's, the database's or the
// broker's, unlabelled. Close requests for a user's earlier video or screenshare connection go to
// the video instance queue "videohost:<instance>". The operations it shares with the voice store
// are those of live_session::ChannelSessions.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/channel_sessions.hpp"
#include "db/live_error.hpp"
#include "db/live_user.hpp"
#include "db/pool.hpp"

namespace vostrel_db {

// What sets video sessions apart: their tables and the participant's camera flag.
struct VideoSessionKind {
  static constexpr std::string_view kKind = "video";
  static constexpr live_session::SessionTables kTables{"live_video", "live_video_session_participants",
                                                      "active_video_session_id"};
  static constexpr std::array<std::string_view, 1> kOwnColumns{"camera_enabled"};

  struct UserParticipant : live_session::ParticipantHead {
    std::string connection_id;
    bool camera_enabled = false;
    friend bool operator==(const UserParticipant&, const UserParticipant&) = default;
  };

  static std::expected<UserParticipant, PgError> row_to_user_participant(const Row& row);
  static std::vector<Param> own_values(const UserParticipant& p) { return params(Param::boolean(p.camera_enabled)); }
};

// A join of a user already in a video session through a connection moves it (keeping
// date_joined and camera_enabled).
struct video_session : live_session::ChannelSessions<VideoSessionKind> {
  // The refusal kinds callers match: VideoSessionError::SessionNotFound, ::ParticipantNotFound.
  using VideoSessionError = LiveStoreErrorKind;
  using VideoSessionV2Error = LivePurgeError;

  static std::string videohost_queue_name(std::string_view instance_id) { return host_queue_name(instance_id); }
  static Async<void> ensure_videohost_queue(vostrel_events::amqp::Channel channel, std::string instance_id) {
    return ensure_host_queue(std::move(channel), std::move(instance_id));
  }
  // SessionNotFound for an expired session, ParticipantNotFound without the user's unexpired row.
  static Async<void> participant_set_camera_enabled(PoolPtr pool, Uuid session_id, std::string user_ref,
                                                    bool camera_enabled) {
    return live_session::set_participant_flag(std::move(pool), kTables, "camera_enabled", true, session_id,
                                              std::move(user_ref), camera_enabled);
  }
  static boost::asio::awaitable<std::expected<live_user::PurgeStats, VideoSessionV2Error>>
  purge_expired_live_video_records(PoolPtr pool, live_user::PurgeAnnounce announce = {}) {
    return purge_expired(std::move(pool), std::move(announce));
  }
};

}  // namespace vostrel_db
