/*
 * Keeps live screenshare broadcasts and their participants as database rows that count only while
 * expires_on lies ahead of the database clock. create_body claims the broadcast of a channel and
 * broadcaster, or takes over the one already there. Joins, heartbeats, leaves and closes go
 * through the live_session helpers with kTables, and joins also hand them the row writes defined
 * here as steps. The reads join live_users, so a broadcast or viewer whose user row has expired is
 * left out even if its own row is still live.
 */
#include "db/screenshare_session.hpp"

#include "common/time_text.hpp"
#include "db/video_session.hpp"

namespace vostrel_db::screenshare_session {

using boost::asio::awaitable;
namespace ls = live_session;

namespace {

// A broadcast's start: its earliest unexpired broadcaster participation, else now.
constexpr std::string_view kSelectBroadcasts =
    "SELECT s.session_id, s.broadcaster_user_ref, s.broadcaster_connection_id, u.username, u.home_server, "
    "COALESCE( (SELECT MIN(sp.date_joined) FROM live_screenshare_session_participants sp "
    "WHERE sp.session_id = s.session_id AND sp.role = 'broadcaster' AND sp.expires_on > NOW()), NOW() ) "
    "AS date_started FROM live_screenshare s JOIN live_users u ON u.user_ref = s.broadcaster_user_ref "
    "WHERE s.channel_id = $1 AND s.expires_on > NOW() AND u.expires_on > NOW()";

// row_to_session looks these columns up by name, so the list and that function must change
// together.
constexpr std::string_view kSessionColumns =
    "session_id, community_id, channel_id, broadcaster_user_ref, instance_id, broadcaster_connection_id";

std::expected<Uuid7, PgError> uuid7_column(const Row& row, std::string_view column) {
  auto v = row.uuid(column);
  if (!v) return std::unexpected(v.error());
  return Uuid7(*v);
}

// Runs in three steps: clear an expired row of this channel and broadcaster, try to insert a new
// one, and on conflict take over the live one. The expired row has to go first, because ON
// CONFLICT looks at the key alone and a dead row would block the insert.
awaitable<std::expected<TxnOutcome<CreateOrGetBroadcastSession, E>, E>> create_body(
    Transaction& tx, Uuid7 community_id, Uuid7 channel_id, std::string broadcaster, std::string instance_id,
    std::string connection_id) {
  using Out = TxnOutcome<CreateOrGetBroadcastSession, E>;
  // Used only if the insert wins. A take-over drops it and keeps the stored session_id, so
  // participants already in the session stay attached to it.
  const Uuid session_id = vostrel_common::uuid_v4();
  // Computed from this process's clock, while the queries compare it with the database's NOW(); a
  // difference between the two clocks shortens or lengthens the lifetime by as much.
  const auto expires_on = live_user::ttl_expires_on(vostrel_common::now_utc());
  // RETURNING makes the result non-empty exactly when a stale row was removed, which the insert
  // branch reports as the last field of its result.
  auto del = co_await tx.query(
      "DELETE FROM live_screenshare WHERE channel_id = $1 AND broadcaster_user_ref = $2 AND expires_on <= NOW() "
      "RETURNING session_id",
      params(Param::uuid(channel_id.bytes()), Param::text(broadcaster)));
  if (!del) co_return std::unexpected(E(del.error()));
  auto ins = co_await tx.query(
      "INSERT INTO live_screenshare (community_id, channel_id, broadcaster_user_ref, session_id, instance_id, "
      "broadcaster_connection_id, expires_on) VALUES ($1, $2, $3, $4, $5, $6, $7) "
      "ON CONFLICT (channel_id, broadcaster_user_ref) DO NOTHING "
      "RETURNING session_id, instance_id, broadcaster_connection_id",
      params(Param::uuid(community_id.bytes()), Param::uuid(channel_id.bytes()), Param::text(broadcaster),
             Param::uuid(session_id.bytes), Param::text(instance_id), Param::text(connection_id),
             Param::timestamptz(expires_on)));
  if (!ins) co_return std::unexpected(E(ins.error()));
  // DO NOTHING returns no row on a conflict, so a row here means that this call created the
  // session.
  if (!ins->empty()) {
    const auto row = ins->row(0);
    auto sid = row.uuid("session_id");
    auto inst = row.text("instance_id");
    auto conn = row.text("broadcaster_connection_id");
    if (!sid) co_return std::unexpected(E(sid.error()));
    if (!inst) co_return std::unexpected(E(inst.error()));
    if (!conn) co_return std::unexpected(E(conn.error()));
    co_return Out::Commit(CreateOrGetBroadcastSession{
        ScreenshareSession{Uuid{*sid}, community_id, channel_id, broadcaster, std::move(*inst), std::move(*conn)},
        true, !del->empty()});
  }
  // NOW() is fixed for the whole transaction, so this test uses the same instant as the delete
  // above: a row that was not expired there is not expired here.
  auto existing = co_await tx.query(
      "SELECT " + std::string(kSessionColumns) +
          " FROM live_screenshare WHERE channel_id = $1 AND broadcaster_user_ref = $2 AND expires_on > NOW()",
      params(Param::uuid(channel_id.bytes()), Param::text(broadcaster)));
  if (!existing) co_return std::unexpected(E(existing.error()));
  // Possible when the conflicting row was removed by another transaction after the insert had met
  // it.
  if (existing->empty()) co_return Out::Err(E::failed("broadcast session missing after insert conflict"));
  // Read before the update on purpose: the result carries the previous instance and connection,
  // which the caller could not learn afterwards. If connection c1 on instance A is replaced by c2
  // on B, the row ends with B and c2, while the result holds A and c1 with the created flag false.
  auto before = row_to_session(existing->row(0));
  if (!before) co_return std::unexpected(E(before.error()));
  // Only the owner and the expiry change; session_id and community_id stay as they were.
  auto upd = co_await tx.query(
      "UPDATE live_screenshare SET instance_id = $3, broadcaster_connection_id = $4, expires_on = $5 "
      "WHERE channel_id = $1 AND broadcaster_user_ref = $2",
      params(Param::uuid(channel_id.bytes()), Param::text(broadcaster), Param::text(instance_id),
             Param::text(connection_id), Param::timestamptz(expires_on)));
  if (!upd) co_return std::unexpected(E(upd.error()));
  co_return Out::Commit(CreateOrGetBroadcastSession{std::move(*before), false});
}

// The join step that does not write the user's name and home server: it rewrites the
// participation, then has point_live_user direct the user to this session with the same expiry.
// `p` is copied into the first call, so its user_ref is still there to be moved into the second.
awaitable<std::expected<void, PgError>> move_participation(Transaction& tx, ScreenshareSession session,
                                                           ScreenshareParticipant p, Timestamp expires_on) {
  auto row = co_await upsert_participant_row(tx, session, p, expires_on);
  if (!row) co_return row;
  co_return co_await ls::point_live_user(tx, kTables, std::move(p.user_ref), session.session_id, expires_on);
}

}  // namespace

// These texts are stored in the role column and compared literally in the queries of this module
// ('broadcaster', 'viewer'), so they cannot change on one side only.
std::string_view role_text(ScreenshareRole role) {
  return role == ScreenshareRole::Broadcaster ? "broadcaster" : "viewer";
}

// Has no error case: a text other than exactly "broadcaster", be it empty, unknown or in another
// case, becomes Viewer, the lesser role.
ScreenshareRole role_from_text(std::string_view text) {
  return text == "broadcaster" ? ScreenshareRole::Broadcaster : ScreenshareRole::Viewer;
}

// Needs every column of kSessionColumns and returns the error of the first one that cannot be
// read.
std::expected<ScreenshareSession, PgError> row_to_session(const Row& row) {
  auto session_id = row.uuid("session_id");
  if (!session_id) return std::unexpected(session_id.error());
  auto community_id = uuid7_column(row, "community_id");
  if (!community_id) return std::unexpected(community_id.error());
  auto channel_id = uuid7_column(row, "channel_id");
  if (!channel_id) return std::unexpected(channel_id.error());
  auto broadcaster = row.text("broadcaster_user_ref");
  if (!broadcaster) return std::unexpected(broadcaster.error());
  auto instance = row.text("instance_id");
  if (!instance) return std::unexpected(instance.error());
  auto connection = row.text("broadcaster_connection_id");
  if (!connection) return std::unexpected(connection.error());
  return ScreenshareSession{Uuid{*session_id}, *community_id,        *channel_id,
                            std::move(*broadcaster), std::move(*instance), std::move(*connection)};
}

// Shares the head reader with participants by naming this query's columns: the broadcaster stands
// in as the user, and date_started arrives in the head's date_joined.
std::expected<ScreenshareBroadcast, PgError> row_to_broadcast(const Row& row) {
  auto head = ls::read_participant_head(row, "broadcaster_user_ref", "date_started");
  if (!head) return std::unexpected(head.error());
  auto connection = row.text("broadcaster_connection_id");
  if (!connection) return std::unexpected(connection.error());
  return ScreenshareBroadcast{std::move(head->user_ref),    head->session_id, std::move(head->username),
                              std::move(head->home_server), head->date_joined, std::move(*connection)};
}

// Reads the head under its default column names, so the query must select those as well as
// connection_id and role.
std::expected<ScreenshareParticipant, PgError> row_to_participant(const Row& row) {
  auto head = ls::read_participant_head(row);
  if (!head) return std::unexpected(head.error());
  auto connection = row.text("connection_id");
  if (!connection) return std::unexpected(connection.error());
  auto role = row.text("role");
  if (!role) return std::unexpected(role.error());
  return ScreenshareParticipant{std::move(*head), std::move(*connection), role_from_text(*role)};
}

awaitable<std::expected<CreateOrGetBroadcastSession, E>> create_or_get_broadcast_session(
    PoolPtr pool, Uuid7 community_id, Uuid7 channel_id, std::string broadcaster_user_ref, std::string instance_id,
    std::string broadcaster_connection_id) {
  // The lambda captures the parameters by reference. That holds because they live in this
  // coroutine's frame, which waits on the next line until the transaction is over; returning the
  // awaitable without co_await would leave the references dangling.
  ls::Body<CreateOrGetBroadcastSession> body = [&](Transaction& tx) {
    return create_body(tx, community_id, channel_id, broadcaster_user_ref, instance_id, broadcaster_connection_id);
  };
  co_return co_await ls::in_transaction(std::move(pool), std::move(body));
}

// Not found covers more than a missing session: an expired session row or an expired live_users
// row of the broadcaster gives the same error.
awaitable<std::expected<ScreenshareBroadcast, E>> get_broadcast(PoolPtr pool, Uuid7 channel_id,
                                                                std::string broadcaster_user_ref) {
  auto rows = co_await ls::query_rows<ScreenshareBroadcast>(
      std::move(pool), std::string(kSelectBroadcasts) + " AND s.broadcaster_user_ref = $2",
      params(Param::uuid(channel_id.bytes()), Param::text(broadcaster_user_ref)), row_to_broadcast);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->empty()) co_return std::unexpected(broadcast_not_found());
  co_return std::move(rows->front());
}

// The conflict key is user_ref alone, so a user has one participation across all sessions. A
// viewer of session A who joins B does not get a second row: the existing one is rewritten with
// B's ids, the new role and the new join time.
awaitable<std::expected<void, PgError>> upsert_participant_row(Transaction& tx, ScreenshareSession s,
                                                               ScreenshareParticipant p, Timestamp expires_on) {
  // A column added to the insert must be added to the DO UPDATE list too, or a user who moves
  // would keep the value of the session left behind.
  auto r = co_await tx.query(
      "INSERT INTO live_screenshare_session_participants (user_ref, session_id, community_id, channel_id, "
      "broadcaster_user_ref, role, date_joined, connection_id, expires_on) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (user_ref) DO UPDATE SET "
      "session_id = EXCLUDED.session_id, community_id = EXCLUDED.community_id, channel_id = EXCLUDED.channel_id, "
      "broadcaster_user_ref = EXCLUDED.broadcaster_user_ref, role = EXCLUDED.role, "
      "date_joined = EXCLUDED.date_joined, connection_id = EXCLUDED.connection_id, expires_on = EXCLUDED.expires_on",
      params(Param::text(p.user_ref), Param::uuid(s.session_id.bytes), Param::uuid(s.community_id.bytes()),
             Param::uuid(s.channel_id.bytes()), Param::text(s.broadcaster_user_ref), Param::text(role_text(p.role)),
             Param::timestamptz(p.date_joined), Param::text(p.connection_id), Param::timestamptz(expires_on)));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, PgError>{};
}

// The join step that also writes the user's name and home server. Both writes run in the caller's
// transaction, and a failure of the first returns before the participation is touched. `s` and `p`
// are moved only in the last call, since the first still reads from them.
awaitable<std::expected<void, PgError>> upsert_live_user_and_participant(Transaction& tx, ScreenshareSession s,
                                                                         ScreenshareParticipant p,
                                                                         Timestamp expires_on) {
  auto user = co_await ls::upsert_live_user(tx, kTables, p.user_ref, p.username, p.home_server, s.session_id,
                                            expires_on);
  if (!user) co_return user;
  co_return co_await upsert_participant_row(tx, std::move(s), std::move(p), expires_on);
}

// Prepares both ways of joining and leaves the choice between them to ls::participant_add.
awaitable<std::expected<ParticipantJoin, E>> participant_add(PoolPtr pool, ScreenshareSession session,
                                                             ScreenshareParticipant participant,
                                                             Timestamp expires_on, std::string instance_id) {
  const Uuid session_id = session.session_id;
  std::string user_ref = participant.user_ref;
  // Both steps capture copies, unlike the body in create_or_get_broadcast_session: this function
  // is no coroutine and returns before the steps run, so references to its parameters would
  // dangle. The captured values are copied again on each call, so running a step does not use them
  // up.
  ls::TxStep fresh = [session, participant, expires_on](Transaction& tx) {
    return upsert_live_user_and_participant(tx, session, participant, expires_on);
  };
  ls::TxStep move = [session, participant, expires_on](Transaction& tx) {
    return move_participation(tx, session, participant, expires_on);
  };
  return ls::participant_add(std::move(pool), kTables, session_id, std::move(user_ref), std::move(instance_id),
                             std::move(fresh), std::move(move));
}

awaitable<std::expected<void, E>> participant_heartbeat(PoolPtr pool, Uuid session_id, std::string user_ref) {
  return ls::participant_heartbeat(std::move(pool), kTables, session_id, std::move(user_ref));
}

awaitable<std::expected<ls::RemoveOutcome, E>> participant_remove(PoolPtr pool, Uuid session_id,
                                                              std::string user_ref, std::string connection_id) {
  return ls::participant_remove(std::move(pool), kTables, session_id, std::move(user_ref), std::move(connection_id),
                                true);
}

// Passes the name of the column that holds the owning connection. A take-over in create_body
// rewrites that column, so the id of a replaced connection no longer matches the session its
// successor now holds.
awaitable<std::expected<ls::CloseIfHeld, E>> end_broadcast_of_connection(PoolPtr pool, Uuid session_id,
                                                                       std::string connection_id) {
  return ls::close_session_if_held(std::move(pool), kTables, session_id, "broadcaster_connection_id",
                                   std::move(connection_id));
}

// A channel without broadcasts gives an empty list, not the not-found error of get_broadcast. The
// query has no ORDER BY, so callers must not rely on the order.
awaitable<std::expected<std::vector<ScreenshareBroadcast>, E>> list_broadcasts_for_channel(PoolPtr pool,
                                                                                           Uuid7 channel_id) {
  return ls::query_rows<ScreenshareBroadcast>(std::move(pool), std::string(kSelectBroadcasts),
                                              params(Param::uuid(channel_id.bytes())), row_to_broadcast);
}

// Finds the live session first and then its viewers, so that a missing broadcast is an error while
// a broadcast nobody watches is an empty list. The two queries share no transaction: a broadcast
// that ends between them can still yield a list, possibly empty.
awaitable<std::expected<std::vector<ScreenshareParticipant>, E>> list_viewers_for_broadcast(
    PoolPtr pool, Uuid7 channel_id, std::string broadcaster_user_ref) {
  // Declared outside the block so that the connection inside is released before query_rows goes to
  // the pool again. Holding one connection while waiting for another could stall callers once the
  // pool is used up. Each path that leaves the block without returning has set the id.
  std::optional<Uuid> session_id;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(E(conn.error()));
    auto r = co_await conn->query(
        "SELECT session_id FROM live_screenshare WHERE channel_id = $1 AND broadcaster_user_ref = $2 "
        "AND expires_on > NOW()",
        params(Param::uuid(channel_id.bytes()), Param::text(broadcaster_user_ref)));
    if (!r) co_return std::unexpected(E(r.error()));
    if (r->empty()) co_return std::unexpected(broadcast_not_found());
    auto id = r->row(0).uuid("session_id");
    if (!id) co_return std::unexpected(E(id.error()));
    session_id = Uuid{*id};
  }
  // The role filter leaves out the broadcaster's own participation, which is stored in the same
  // table under the same session.
  co_return co_await ls::query_rows<ScreenshareParticipant>(
      std::move(pool),
      "SELECT sp.user_ref, sp.session_id, u.username, u.home_server, sp.date_joined, sp.connection_id, sp.role "
      "FROM live_screenshare_session_participants sp JOIN live_users u ON u.user_ref = sp.user_ref "
      "WHERE sp.session_id = $1 AND sp.role = 'viewer' AND sp.expires_on > NOW() AND u.expires_on > NOW()",
      params(Param::uuid(session_id->bytes)), row_to_participant);
}

// Delegates to the video module, so a screenshare connection is closed through the same message as
// a video one. It works on the message channel alone and changes no row here.
awaitable<std::expected<void, E>> publish_close_connection(vostrel_events::amqp::Channel channel,
                                                           std::string instance_id, std::string connection_id) {
  return video_session::publish_close_connection(std::move(channel), std::move(instance_id),
                                                 std::move(connection_id));
}

// The purge itself is shared; this call only describes the screenshare tables to it. Table and
// column names are plain text, so a rename in the schema has to be repeated here as well as in the
// queries above.
awaitable<std::expected<live_user::PurgeStats, ScreenshareSessionV2Error>> purge_expired_live_screenshare_records(
    PoolPtr pool, live_user::PurgeAnnounce announce) {
  return live_user::purge_expired_kind(
      std::move(pool),
      live_user::PurgeKind{"live_screenshare_session_participants", "live_screenshare",
                           {"live_users", "live_screenshare", "live_screenshare_session_participants"},
                           "vostrel_db::screenshare_session", "purged expired live screenshare records",
                           "broadcaster_user_ref"},
      std::move(announce));
}

}  // namespace vostrel_db::screenshare_session
