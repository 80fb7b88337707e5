#include "db/video_session.hpp"

namespace vostrel_db::video_session {

using boost::asio::awaitable;
namespace ls = live_session;

namespace {

constexpr std::string_view kSelectParticipants =
    "SELECT sp.user_ref, sp.session_id, u.username, u.home_server, sp.date_joined, sp.connection_id, "
    "sp.camera_enabled FROM live_video_session_participants sp JOIN live_users u ON u.user_ref = sp.user_ref "
    "WHERE sp.session_id = $1 AND sp.expires_on > NOW() AND u.expires_on > NOW()";

awaitable<std::expected<void, PgError>> move_participation(Transaction& tx, UserParticipant p, Timestamp expires_on) {
  auto moved = co_await tx.query(
      "UPDATE live_video_session_participants SET session_id = $2, connection_id = $3, expires_on = $4 "
      "WHERE user_ref = $1",
      params(Param::text(p.user_ref), Param::uuid(p.session_id.bytes), Param::text(p.connection_id),
             Param::timestamptz(expires_on)));
  if (!moved) co_return std::unexpected(moved.error());
  auto user = co_await tx.query(
      "UPDATE live_users SET active_video_session_id = $2, expires_on = $3 WHERE user_ref = $1",
      params(Param::text(p.user_ref), Param::uuid(p.session_id.bytes), Param::timestamptz(expires_on)));
  if (!user) co_return std::unexpected(user.error());
  co_return std::expected<void, PgError>{};
}

awaitable<std::expected<TxnOutcome<bool, E>, E>> camera_body(Transaction& tx, Uuid session_id, std::string user_ref,
                                                             bool enabled) {
  using Out = TxnOutcome<bool, E>;
  auto alive = co_await tx.query("SELECT 1 FROM live_video WHERE session_id = $1 AND expires_on > NOW()",
                                 params(Param::uuid(session_id.bytes)));
  if (!alive) co_return std::unexpected(E(alive.error()));
  if (alive->empty()) co_return Out::Err(session_not_found());
  auto r = co_await tx.query(
      "UPDATE live_video_session_participants SET camera_enabled = $3 "
      "WHERE session_id = $1 AND user_ref = $2 AND expires_on > NOW()",
      params(Param::uuid(session_id.bytes), Param::text(user_ref), Param::boolean(enabled)));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->affected_rows() == 0) co_return Out::Err(participant_not_found());
  co_return Out::Commit(true);
}

}  // namespace

std::expected<UserParticipant, PgError> row_to_user_participant(const Row& row) {
  auto user_ref = row.text("user_ref");
  if (!user_ref) return std::unexpected(user_ref.error());
  auto session_id = row.uuid("session_id");
  if (!session_id) return std::unexpected(session_id.error());
  auto username = row.text("username");
  if (!username) return std::unexpected(username.error());
  auto home_server = row.text("home_server");
  if (!home_server) return std::unexpected(home_server.error());
  auto date_joined = row.timestamptz("date_joined");
  if (!date_joined) return std::unexpected(date_joined.error());
  auto connection_id = row.text("connection_id");
  if (!connection_id) return std::unexpected(connection_id.error());
  auto camera_enabled = row.boolean("camera_enabled");
  if (!camera_enabled) return std::unexpected(camera_enabled.error());
  return UserParticipant{std::move(*user_ref), Uuid{*session_id}, std::move(*username), std::move(*home_server),
                         *date_joined, std::move(*connection_id), *camera_enabled};
}

std::string videohost_queue_name(std::string_view instance_id) { return "videohost:" + std::string(instance_id); }

awaitable<std::expected<void, E>> ensure_videohost_queue(vostrel_events::amqp::Channel channel,
                                                         std::string instance_id) {
  return ls::ensure_instance_queue(std::move(channel), videohost_queue_name(instance_id));
}

awaitable<std::expected<void, E>> publish_close_connection(vostrel_events::amqp::Channel channel,
                                                           std::string instance_id, std::string connection_id) {
  return ls::publish_close_request(std::move(channel), videohost_queue_name(instance_id), std::move(connection_id));
}

awaitable<std::expected<Uuid, E>> create_session(PoolPtr pool, Uuid7 channel_id, Uuid7 community_id,
                                                 std::string instance_id) {
  return ls::create_session(std::move(pool), kTables, channel_id, community_id, std::move(instance_id));
}

awaitable<std::expected<ChannelSession, E>> create_or_get_session_for_channel_with_status(PoolPtr pool,
                                                                                          Uuid7 channel_id,
                                                                                          Uuid7 community_id,
                                                                                          std::string instance_id) {
  return ls::create_or_get_session(std::move(pool), kTables, channel_id, community_id, std::move(instance_id));
}

awaitable<std::expected<std::optional<Uuid>, E>> get_session_id_for_channel(PoolPtr pool, Uuid7 channel_id) {
  return ls::get_session_id_for_channel(std::move(pool), kTables, channel_id);
}

awaitable<std::expected<void, PgError>> upsert_live_user_and_participant(Transaction& tx, UserParticipant p,
                                                                         Uuid session_id, Timestamp expires_on) {
  auto user = co_await tx.query(
      "INSERT INTO live_users (user_ref, username, home_server, active_video_session_id, connections, expires_on) "
      "VALUES ($1, $2, $3, $4, '{}'::jsonb, $5) ON CONFLICT (user_ref) DO UPDATE SET "
      "username = EXCLUDED.username, home_server = EXCLUDED.home_server, "
      "active_video_session_id = EXCLUDED.active_video_session_id, expires_on = EXCLUDED.expires_on",
      params(Param::text(p.user_ref), Param::text(p.username), Param::text(p.home_server),
             Param::uuid(session_id.bytes), Param::timestamptz(expires_on)));
  if (!user) co_return std::unexpected(user.error());
  auto part = co_await tx.query(
      "INSERT INTO live_video_session_participants (user_ref, session_id, date_joined, connection_id, "
      "camera_enabled, expires_on) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (user_ref) DO UPDATE SET "
      "session_id = EXCLUDED.session_id, date_joined = EXCLUDED.date_joined, "
      "connection_id = EXCLUDED.connection_id, camera_enabled = EXCLUDED.camera_enabled, "
      "expires_on = EXCLUDED.expires_on",
      params(Param::text(p.user_ref), Param::uuid(session_id.bytes), Param::timestamptz(p.date_joined),
             Param::text(p.connection_id), Param::boolean(p.camera_enabled), Param::timestamptz(expires_on)));
  if (!part) co_return std::unexpected(part.error());
  co_return std::expected<void, PgError>{};
}

awaitable<std::expected<ParticipantJoin, E>> participant_add(PoolPtr pool, UserParticipant participant,
                                                             Timestamp expires_on, std::string instance_id) {
  const Uuid session_id = participant.session_id;
  std::string user_ref = participant.user_ref;
  ls::TxStep fresh = [participant, session_id, expires_on](Transaction& tx) {
    return upsert_live_user_and_participant(tx, participant, session_id, expires_on);
  };
  ls::TxStep move = [participant, expires_on](Transaction& tx) {
    return move_participation(tx, participant, expires_on);
  };
  return ls::participant_add(std::move(pool), kTables, session_id, std::move(user_ref), std::move(instance_id),
                             std::move(fresh),
                             std::move(move));
}

awaitable<std::expected<void, E>> participant_heartbeat(PoolPtr pool, Uuid session_id, std::string user_ref) {
  return ls::participant_heartbeat(std::move(pool), kTables, session_id, std::move(user_ref));
}

awaitable<std::expected<void, E>> participant_set_camera_enabled(PoolPtr pool, Uuid session_id,
                                                                 std::string user_ref, bool camera_enabled) {
  ls::Body<bool> body = [&](Transaction& tx) { return camera_body(tx, session_id, user_ref, camera_enabled); };
  auto r = co_await ls::in_transaction(std::move(pool), std::move(body));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, E>{};
}

awaitable<std::expected<ls::RemoveOutcome, E>> participant_remove(PoolPtr pool, Uuid session_id, std::string user_ref,
                                                     std::string connection_id) {
  return ls::participant_remove(std::move(pool), kTables, session_id, std::move(user_ref), std::move(connection_id),
                                false);
}

awaitable<std::expected<bool, E>> close_session(PoolPtr pool, Uuid session_id) {
  return ls::close_session(std::move(pool), kTables, session_id);
}

awaitable<std::expected<bool, E>> close_session_if_empty(PoolPtr pool, Uuid session_id, std::vector<std::string> gone) {
  return ls::close_session_if_empty(std::move(pool), kTables, session_id, std::move(gone));
}

awaitable<std::expected<std::vector<std::string>, E>> participant_instances(PoolPtr pool, Uuid session_id,
                                                                            std::string self) {
  return ls::participant_instances(std::move(pool), kTables, session_id, std::move(self));
}

awaitable<std::expected<std::vector<UserParticipant>, E>> list_participants(PoolPtr pool, Uuid session_id) {
  auto alive = co_await ls::session_alive(pool, kTables, session_id);
  if (!alive) co_return std::unexpected(std::move(alive.error()));
  if (!*alive) co_return std::unexpected(session_not_found());
  co_return co_await ls::query_rows<UserParticipant>(std::move(pool), std::string(kSelectParticipants),
                                                     params(Param::uuid(session_id.bytes)), row_to_user_participant);
}

awaitable<std::expected<std::vector<UserParticipant>, E>> list_participants_for_channel(PoolPtr pool,
                                                                                        Uuid7 channel_id) {
  return ls::list_for_channel<UserParticipant>(std::move(pool), kTables, channel_id, std::string(kSelectParticipants),
                                               row_to_user_participant);
}

awaitable<std::expected<live_user::PurgeStats, VideoSessionV2Error>> purge_expired_live_video_records(
    PoolPtr pool, live_user::PurgeAnnounce announce) {
  return live_user::purge_expired_kind(
      std::move(pool),
      live_user::PurgeKind{"live_video_session_participants", "live_video",
                           {"live_users", "live_video", "live_video_session_participants"},
                           "vostrel_db::video_session", "purged expired live video records"},
      std::move(announce));
}

}  // namespace vostrel_db::video_session
