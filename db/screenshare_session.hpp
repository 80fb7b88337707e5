#pragma once
// The screenshare session store: one live_screenshare row per broadcast, keyed by channel and
// broadcaster (a channel may carry several), one participant row per user taking part as
// broadcaster or viewer, and the user's active screenshare session in live_users. A
// broadcaster starting again while its broadcast is unexpired takes it over (same session id,
// new instance and connection); a broadcaster's removal ends the broadcast with its viewers.
// Refusals are LiveStoreError kinds SessionNotFound, ParticipantNotFound and BroadcastNotFound
// (ScreenshareSessionError); other failures are the pool's, the database's or the broker's.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/live_error.hpp"
#include "db/live_session.hpp"
#include "db/live_user.hpp"
#include "db/pool.hpp"

namespace vostrel_db::screenshare_session {

using live_session::ParticipantJoin;
using live_session::PreviousParticipation;
using vostrel_common::Uuid;
using vostrel_models::uuid7::Uuid7;
using E = LiveStoreError;

// The tables of this kind of session.
inline constexpr live_session::SessionTables kTables{"live_screenshare", "live_screenshare_session_participants",
                                                    "active_screenshare_session_id"};
using ScreenshareSessionError = LiveStoreErrorKind;
using ScreenshareSessionV2Error = LivePurgeError;

enum class ScreenshareRole { Broadcaster, Viewer };
// "broadcaster" or "viewer".
std::string_view role_text(ScreenshareRole role);
// Exactly "broadcaster" is Broadcaster; any other text is Viewer.
ScreenshareRole role_from_text(std::string_view text);

struct ScreenshareSession {
  Uuid session_id;
  Uuid7 community_id;
  Uuid7 channel_id;
  std::string broadcaster_user_ref;
  std::string instance_id;
  std::string broadcaster_connection_id;
  friend bool operator==(const ScreenshareSession&, const ScreenshareSession&) = default;
};

struct ScreenshareBroadcast {
  std::string user_ref;  // the broadcaster
  Uuid session_id;
  std::string username;
  std::string home_server;
  Timestamp date_started;
  std::string connection_id;  // the broadcaster's connection
  friend bool operator==(const ScreenshareBroadcast&, const ScreenshareBroadcast&) = default;
};

struct ScreenshareParticipant : live_session::ParticipantHead {
  std::string connection_id;
  ScreenshareRole role = ScreenshareRole::Viewer;
  friend bool operator==(const ScreenshareParticipant&, const ScreenshareParticipant&) = default;
};

// When `created` is false, `session` is the row as it was before this call took it over.
struct CreateOrGetBroadcastSession {
  ScreenshareSession session;
  bool created = false;
  bool replaced_expired = false;  // the broadcaster's expired broadcast here was deleted to make room
};

std::expected<ScreenshareSession, PgError> row_to_session(const Row& row);
std::expected<ScreenshareBroadcast, PgError> row_to_broadcast(const Row& row);
std::expected<ScreenshareParticipant, PgError> row_to_participant(const Row& row);

inline E session_not_found() { return E(LiveStoreErrorKind::SessionNotFound); }
inline E participant_not_found() { return E(LiveStoreErrorKind::ParticipantNotFound); }
inline E broadcast_not_found() { return E(LiveStoreErrorKind::BroadcastNotFound); }

// Failed "broadcast session missing after insert conflict" when the conflicting row expired in
// between.
boost::asio::awaitable<std::expected<CreateOrGetBroadcastSession, E>> create_or_get_broadcast_session(
    PoolPtr pool, Uuid7 community_id, Uuid7 channel_id, std::string broadcaster_user_ref, std::string instance_id,
    std::string broadcaster_connection_id);
// BroadcastNotFound without an unexpired broadcast whose broadcaster is live.
boost::asio::awaitable<std::expected<ScreenshareBroadcast, E>> get_broadcast(PoolPtr pool, Uuid7 channel_id,
                                                                             std::string broadcaster_user_ref);
// Adds the participant to `session`; a user already taking part through a connection is moved
// (the whole row rewritten) and the earlier participation returned.
boost::asio::awaitable<std::expected<ParticipantJoin, E>> participant_add(PoolPtr pool, ScreenshareSession session,
                                                                          ScreenshareParticipant participant,
                                                                          Timestamp expires_on,
                                                                          std::string instance_id = "");
boost::asio::awaitable<std::expected<void, PgError>> upsert_live_user_and_participant(
    Transaction& tx, ScreenshareSession session, ScreenshareParticipant participant, Timestamp expires_on);
boost::asio::awaitable<std::expected<void, PgError>> upsert_participant_row(Transaction& tx,
                                                                            ScreenshareSession session,
                                                                            ScreenshareParticipant participant,
                                                                            Timestamp expires_on);
boost::asio::awaitable<std::expected<void, E>> participant_heartbeat(PoolPtr pool, Uuid session_id,
                                                                     std::string user_ref);
// Removed when this connection's participation in this broadcast was removed (a broadcaster's
// removal ends the broadcast); otherwise a newer connection of the user holds the
// participation, here (taken_over) or in another broadcast (moved).
boost::asio::awaitable<std::expected<live_session::RemoveOutcome, E>> participant_remove(PoolPtr pool, Uuid session_id,
                                                                  std::string user_ref, std::string connection_id);
// Ends the broadcast (its participant rows and its row) while `connection_id` still hosts it;
// held_by_another when a newer connection took it over, gone when it is absent or expired.
boost::asio::awaitable<std::expected<live_session::CloseIfHeld, E>> end_broadcast_of_connection(
    PoolPtr pool, Uuid session_id, std::string connection_id);
boost::asio::awaitable<std::expected<std::vector<ScreenshareBroadcast>, E>> list_broadcasts_for_channel(
    PoolPtr pool, Uuid7 channel_id);
// BroadcastNotFound (not an empty list) without an unexpired broadcast.
boost::asio::awaitable<std::expected<std::vector<ScreenshareParticipant>, E>> list_viewers_for_broadcast(
    PoolPtr pool, Uuid7 channel_id, std::string broadcaster_user_ref);
// The close request on the video instance queue.
boost::asio::awaitable<std::expected<void, E>> publish_close_connection(vostrel_events::amqp::Channel channel,
                                                                        std::string instance_id,
                                                                        std::string connection_id);

// The screenshare purge step (see live_user::purge_expired_kind).
boost::asio::awaitable<std::expected<live_user::PurgeStats, ScreenshareSessionV2Error>>
purge_expired_live_screenshare_records(PoolPtr pool, live_user::PurgeAnnounce announce = {});

}  // namespace vostrel_db::screenshare_session
