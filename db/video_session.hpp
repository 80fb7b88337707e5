#pragma once
// The video session store: a channel's live video session (at most one unexpired per
// channel, keyed by the channel), its participants with their camera flag, and the user's active
// video session in live_users. Refusals are LiveStoreError kinds SessionNotFound and
// ParticipantNotFound (VideoSessionError); other failures are the pool's, the database's or the
// broker's, unlabelled. Close requests for a user's earlier video or screenshare connection go to
// the video instance queue "videohost:<instance>".

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/live_error.hpp"
#include "db/live_session.hpp"
#include "db/live_user.hpp"
#include "db/pool.hpp"

namespace vostrel_db::video_session {

using live_session::ChannelSession;
using live_session::ParticipantJoin;
using live_session::PreviousParticipation;
using vostrel_common::Uuid;
using vostrel_models::uuid7::Uuid7;
using E = LiveStoreError;

// The tables of this kind of session.
inline constexpr live_session::SessionTables kTables{"live_video", "live_video_session_participants",
                                                    "active_video_session_id"};
// The refusal kinds callers match: VideoSessionError::SessionNotFound, ::ParticipantNotFound.
using VideoSessionError = LiveStoreErrorKind;
using VideoSessionV2Error = LivePurgeError;

struct UserParticipant {
  std::string user_ref;
  Uuid session_id;
  std::string username;
  std::string home_server;
  Timestamp date_joined;
  std::string connection_id;
  bool camera_enabled = false;
  friend bool operator==(const UserParticipant&, const UserParticipant&) = default;
};

std::expected<UserParticipant, PgError> row_to_user_participant(const Row& row);

inline E session_not_found() { return E(LiveStoreErrorKind::SessionNotFound); }
inline E participant_not_found() { return E(LiveStoreErrorKind::ParticipantNotFound); }

std::string videohost_queue_name(std::string_view instance_id);
boost::asio::awaitable<std::expected<void, E>> ensure_videohost_queue(vostrel_events::amqp::Channel channel,
                                                                      std::string instance_id);
// Declares the instance's queue and sends it {"closeConnectionId":"<id>"}.
boost::asio::awaitable<std::expected<void, E>> publish_close_connection(vostrel_events::amqp::Channel channel,
                                                                        std::string instance_id,
                                                                        std::string connection_id);

// A new session for the channel (an expired row of the channel is deleted first); Failed "a
// session already exists for this channel" while an unexpired one holds it.
boost::asio::awaitable<std::expected<Uuid, E>> create_session(PoolPtr pool, Uuid7 channel_id, Uuid7 community_id,
                                                              std::string instance_id);
boost::asio::awaitable<std::expected<ChannelSession, E>> create_or_get_session_for_channel_with_status(
    PoolPtr pool, Uuid7 channel_id, Uuid7 community_id, std::string instance_id);
boost::asio::awaitable<std::expected<std::optional<Uuid>, E>> get_session_id_for_channel(PoolPtr pool,
                                                                                         Uuid7 channel_id);

// Joins `participant.session_id`. A user already in a video session through a connection is
// moved (keeping date_joined and camera_enabled) and the earlier participation is returned.
boost::asio::awaitable<std::expected<ParticipantJoin, E>> participant_add(PoolPtr pool, UserParticipant participant,
                                                                          Timestamp expires_on,
                                                                          std::string instance_id = "");
// Inside the caller's transaction: upserts the live user (empty map when new) and the
// participant row.
boost::asio::awaitable<std::expected<void, PgError>> upsert_live_user_and_participant(Transaction& tx,
                                                                                      UserParticipant participant,
                                                                                      Uuid session_id,
                                                                                      Timestamp expires_on);
boost::asio::awaitable<std::expected<void, E>> participant_heartbeat(PoolPtr pool, Uuid session_id,
                                                                     std::string user_ref);
// SessionNotFound for an expired session, ParticipantNotFound without the user's unexpired row.
boost::asio::awaitable<std::expected<void, E>> participant_set_camera_enabled(PoolPtr pool, Uuid session_id,
                                                                              std::string user_ref,
                                                                              bool camera_enabled);
// Removed when this connection's participation in this session was removed; otherwise (nothing
// changed) a newer connection of the user holds the participation, here (taken_over) or in
// another session (moved).
boost::asio::awaitable<std::expected<live_session::RemoveOutcome, E>> participant_remove(
    PoolPtr pool, Uuid session_id, std::string user_ref, std::string connection_id);
boost::asio::awaitable<std::expected<bool, E>> close_session(PoolPtr pool, Uuid session_id);
// close_session while no unexpired participant row of the session remains but rows of the
// `gone` instances (a join in flight counts); false otherwise.
boost::asio::awaitable<std::expected<bool, E>> close_session_if_empty(PoolPtr pool, Uuid session_id,
                                                                      std::vector<std::string> gone = {});
// The instances other than `self` that hold unexpired participants of the session.
boost::asio::awaitable<std::expected<std::vector<std::string>, E>> participant_instances(
    PoolPtr pool, Uuid session_id, std::string self);
// The unexpired participants (with unexpired live users) of the session, in database order;
// SessionNotFound when the session is absent or expired.
boost::asio::awaitable<std::expected<std::vector<UserParticipant>, E>> list_participants(PoolPtr pool,
                                                                                         Uuid session_id);
// The unexpired participants (with unexpired live users) of the channel's session, in
// database order; empty without a live session.
boost::asio::awaitable<std::expected<std::vector<UserParticipant>, E>> list_participants_for_channel(
    PoolPtr pool, Uuid7 channel_id);

// The video purge step (see live_user::purge_expired_kind).
boost::asio::awaitable<std::expected<live_user::PurgeStats, VideoSessionV2Error>> purge_expired_live_video_records(
    PoolPtr pool, live_user::PurgeAnnounce announce = {});

}  // namespace vostrel_db::video_session
