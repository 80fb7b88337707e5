#pragma once
// The session stores of the kinds that hold at most one unexpired session per channel (voice,
// video), written once over a kind's traits K:
//   K::kKind         "voice", "video": names the instance queue "<kind>host:<instance>", the
//                    purge's log target "vostrel_db::<kind>_session" and its DEBUG line;
//   K::kTables       the session, participant and live-user column names;
//   K::kOwnColumns   the participant columns of the kind's own (its flags), written after
//                    the shared ones;
//   K::UserParticipant, K::row_to_user_participant, K::own_values (the own columns' values in
//                    kOwnColumns order).
// Each kind's store is a struct deriving from ChannelSessions<K>, so that its operations keep
// their names (vostrel_db::voice_session::participant_add) with one definition for both kinds.
// Refusals are LiveStoreError kinds SessionNotFound and ParticipantNotFound; other failures are
// the pool's, the database's or the broker's, unlabelled.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/live_error.hpp"
#include "db/live_session.hpp"
#include "db/live_user.hpp"
#include "db/pool.hpp"

namespace vostrel_db::live_session {

// A channel-keyed kind's statements, built once from its tables and own columns.
struct ChannelShape {
  ChannelShape(std::string_view kind, SessionTables tables, std::span<const std::string_view> own_columns);

  SessionTables tables;
  std::string host_queue_prefix;    // "voicehost:"
  std::string upsert_participant;   // $1 user, $2 session, $3 date_joined, $4 connection, $5 expires_on, own
  std::string select_participants;  // the unexpired participants with unexpired live users of session $1
  std::string purge_log_target;
  std::string purge_message;
};

// A joining participant as the store writes it: the shared columns and the own columns' values.
struct JoiningParticipant {
  std::string user_ref;
  std::string username;
  std::string home_server;
  Timestamp date_joined;
  std::string connection_id;
  std::vector<Param> own;
};

// Inside the caller's transaction: upserts the live user and the participant row (a stale row
// of the user is replaced whole). `shape` lives as long as the program.
boost::asio::awaitable<std::expected<void, PgError>> upsert_live_user_and_participant(Transaction& tx,
                                                                                      const ChannelShape& shape,
                                                                                      JoiningParticipant participant,
                                                                                      Uuid session_id,
                                                                                      Timestamp expires_on);
// participant_add over the shape: a user already taking part through a connection is moved
// (keeping date_joined and the own columns) and the earlier participation returned.
boost::asio::awaitable<std::expected<ParticipantJoin, E>> join_channel_session(
    PoolPtr pool, const ChannelShape& shape, JoiningParticipant participant, Uuid session_id, Timestamp expires_on,
    std::string instance_id);
// Stores one own boolean column of the user's unexpired participant row: ParticipantNotFound
// without it; with `session_must_live`, SessionNotFound for an absent or expired session first.
boost::asio::awaitable<std::expected<void, E>> set_participant_flag(PoolPtr pool, SessionTables tables,
                                                                    std::string_view column, bool session_must_live,
                                                                    Uuid session_id, std::string user_ref,
                                                                    bool value);

template <class K>
struct ChannelSessions : K {
  using UserParticipant = typename K::UserParticipant;
  using ChannelSession = live_session::ChannelSession;
  using ParticipantJoin = live_session::ParticipantJoin;
  using PreviousParticipation = live_session::PreviousParticipation;
  using Uuid = vostrel_common::Uuid;
  using Uuid7 = vostrel_models::uuid7::Uuid7;
  using E = LiveStoreError;
  template <class T>
  using Async = boost::asio::awaitable<std::expected<T, E>>;

  static const ChannelShape& shape() {
    static const ChannelShape built(K::kKind, K::kTables, K::kOwnColumns);
    return built;
  }

  static E session_not_found() { return E(LiveStoreErrorKind::SessionNotFound); }
  static E participant_not_found() { return E(LiveStoreErrorKind::ParticipantNotFound); }

  static std::string host_queue_name(std::string_view instance_id) {
    return shape().host_queue_prefix + std::string(instance_id);
  }
  static Async<void> ensure_host_queue(vostrel_events::amqp::Channel channel, std::string instance_id) {
    return ensure_instance_queue(std::move(channel), host_queue_name(instance_id));
  }
  // Declares the instance's queue and sends it {"closeConnectionId":"<id>"}.
  static Async<void> publish_close_connection(vostrel_events::amqp::Channel channel, std::string instance_id,
                                              std::string connection_id) {
    return publish_close_request(std::move(channel), host_queue_name(instance_id), std::move(connection_id));
  }

  // A new session for the channel (an expired row of the channel is deleted first); Failed "a
  // session already exists for this channel" while an unexpired one holds it.
  static Async<Uuid> create_session(PoolPtr pool, Uuid7 channel_id, Uuid7 community_id, std::string instance_id) {
    return live_session::create_session(std::move(pool), K::kTables, channel_id, community_id,
                                        std::move(instance_id));
  }
  static Async<ChannelSession> create_or_get_session_for_channel_with_status(PoolPtr pool, Uuid7 channel_id,
                                                                             Uuid7 community_id,
                                                                             std::string instance_id) {
    return create_or_get_session(std::move(pool), K::kTables, channel_id, community_id, std::move(instance_id));
  }
  static Async<std::optional<Uuid>> get_session_id_for_channel(PoolPtr pool, Uuid7 channel_id) {
    return live_session::get_session_id_for_channel(std::move(pool), K::kTables, channel_id);
  }

  // Joins `participant.session_id`; the row records `instance_id` as the instance holding the
  // connection.
  static Async<ParticipantJoin> participant_add(PoolPtr pool, UserParticipant participant, Timestamp expires_on,
                                                std::string instance_id = "") {
    return join_channel_session(std::move(pool), shape(), joining(participant), participant.session_id, expires_on,
                                std::move(instance_id));
  }
  static boost::asio::awaitable<std::expected<void, PgError>> upsert_live_user_and_participant(
      Transaction& tx, UserParticipant participant, Uuid session_id, Timestamp expires_on) {
    return live_session::upsert_live_user_and_participant(tx, shape(), joining(participant), session_id,
                                                          expires_on);
  }
  static Async<void> participant_heartbeat(PoolPtr pool, Uuid session_id, std::string user_ref) {
    return live_session::participant_heartbeat(std::move(pool), K::kTables, session_id, std::move(user_ref));
  }
  // Removed when this connection's participation in this session was removed; otherwise
  // (nothing changed) a newer connection of the user holds the participation, here
  // (taken_over) or in another session (moved).
  static Async<RemoveOutcome> participant_remove(PoolPtr pool, Uuid session_id, std::string user_ref,
                                                 std::string connection_id) {
    return live_session::participant_remove(std::move(pool), K::kTables, session_id, std::move(user_ref),
                                            std::move(connection_id), false);
  }
  static Async<bool> close_session(PoolPtr pool, Uuid session_id) {
    return live_session::close_session(std::move(pool), K::kTables, session_id);
  }
  // close_session while no unexpired participant row of the session remains but rows of the
  // `gone` instances (a join in flight counts); false otherwise.
  static Async<bool> close_session_if_empty(PoolPtr pool, Uuid session_id, std::vector<std::string> gone = {}) {
    return live_session::close_session_if_empty(std::move(pool), K::kTables, session_id, std::move(gone));
  }
  // The instances other than `self` that hold unexpired participants of the session.
  static Async<std::vector<std::string>> participant_instances(PoolPtr pool, Uuid session_id, std::string self) {
    return live_session::participant_instances(std::move(pool), K::kTables, session_id, std::move(self));
  }
  // The unexpired participants (with unexpired live users) of the session, in database order;
  // SessionNotFound when the session is absent or expired.
  static Async<std::vector<UserParticipant>> list_participants(PoolPtr pool, Uuid session_id) {
    auto alive = co_await session_alive(pool, K::kTables, session_id);
    if (!alive) co_return std::unexpected(std::move(alive.error()));
    if (!*alive) co_return std::unexpected(session_not_found());
    co_return co_await query_rows<UserParticipant>(std::move(pool), shape().select_participants,
                                                   params(Param::uuid(session_id.bytes)), K::row_to_user_participant);
  }
  // The same for the channel's session; empty without a live session.
  static Async<std::vector<UserParticipant>> list_participants_for_channel(PoolPtr pool, Uuid7 channel_id) {
    return list_for_channel<UserParticipant>(std::move(pool), K::kTables, channel_id, shape().select_participants,
                                             K::row_to_user_participant);
  }

  // The kind's purge step (see live_user::purge_expired_kind).
  static boost::asio::awaitable<std::expected<live_user::PurgeStats, LivePurgeError>> purge_expired(
      PoolPtr pool, live_user::PurgeAnnounce announce) {
    const auto& s = shape();
    return live_user::purge_expired_kind(
        std::move(pool),
        live_user::PurgeKind{s.tables.participants, s.tables.sessions,
                             {"live_users", s.tables.sessions, s.tables.participants}, s.purge_log_target,
                             s.purge_message},
        std::move(announce));
  }

 private:
  static JoiningParticipant joining(const UserParticipant& p) {
    return {p.user_ref, p.username, p.home_server, p.date_joined, p.connection_id, K::own_values(p)};
  }
};

}  // namespace vostrel_db::live_session
