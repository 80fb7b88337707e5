/*
 * Keeps live sessions and their participants in PostgreSQL, in the tables that the caller's
 * SessionTables names. Joins, removals, creations and closes each run a body inside
 * in_transaction, and that body picks commit, rollback or error; the heartbeat is a single
 * statement instead. Joins, heartbeats and removals first take the user's turn, and joins,
 * removals and closes then lock the session row, shared or exclusive. Rows count only while
 * expires_on lies ahead of NOW(), so a session lasts as long as heartbeats renew it. Requests to
 * close a connection go to an instance through an AMQP queue.
 */
#include "db/live_session.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "common/time_text.hpp"
#include "db/live_user.hpp"

namespace vostrel_db::live_session {

using boost::asio::awaitable;
namespace amqp = vostrel_events::amqp;

namespace {

Param uuid_param(const Uuid& id) { return Param::uuid(id.bytes); }

// Wraps the column's raw bytes in a Uuid and hands a read failure back unchanged, leaving the
// conversion to the store's error to the caller.
std::expected<Uuid, PgError> uuid_column(const Row& row, std::string_view column) {
  auto v = row.uuid(column);
  if (!v) return std::unexpected(v.error());
  return Uuid{*v};
}

// `lock` ("", "FOR SHARE" or "FOR UPDATE") orders joins against a close of the same session.
awaitable<std::expected<bool, PgError>> alive_in(Transaction& tx, SessionTables t, Uuid session_id,
                                                 std::string_view lock = "") {
  // PostgreSQL's NOW() is the start time of the transaction, so expiry is judged against that
  // moment even after a wait for the lock. Table name and lock clause are formatted into the text
  // because SQL can bind only values.
  auto r = co_await tx.query(
      fmt::format("SELECT 1 FROM {} WHERE session_id = $1 AND expires_on > NOW() {}", t.sessions, lock),
      params(uuid_param(session_id)));
  if (!r) co_return std::unexpected(r.error());
  co_return !r->empty();
}

// The new session, or nothing when an unexpired session holds the channel (rolled back).
awaitable<std::expected<TxnOutcome<std::optional<ChannelSession>, E>, E>> create_body(Transaction& tx, SessionTables t,
                                                                                      Uuid7 channel_id,
                                                                                      Uuid7 community_id,
                                                                                      std::string instance_id) {
  using Out = TxnOutcome<std::optional<ChannelSession>, E>;
  const Uuid session_id = vostrel_common::uuid_v4();
  const auto expires_on = live_user::ttl_expires_on(vostrel_common::now_utc());
  // An expired session still occupies the channel in the table. It has to go first, or the insert
  // below would meet it as a conflict and do nothing. The returned ids also tell whether there was
  // one.
  auto del = co_await tx.query(
      fmt::format("DELETE FROM {} WHERE channel_id = $1 AND expires_on <= NOW() RETURNING session_id", t.sessions),
      params(Param::uuid(channel_id.bytes())));
  if (!del) co_return std::unexpected(E(del.error()));
  auto ins = co_await tx.query(
      fmt::format("INSERT INTO {} (session_id, community_id, channel_id, instance_id, expires_on) "
                  "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (channel_id) DO NOTHING RETURNING session_id",
                  t.sessions),
      params(uuid_param(session_id), Param::uuid(community_id.bytes()), Param::uuid(channel_id.bytes()),
             Param::text(instance_id), Param::timestamptz(expires_on)));
  if (!ins) co_return std::unexpected(E(ins.error()));
  // RETURNING gives no row when ON CONFLICT skips the insert, so an empty result is the sign of a
  // taken channel and not a failure.
  if (ins->empty()) co_return Out::Rollback(std::nullopt);
  auto id = uuid_column(ins->row(0), "session_id");
  if (!id) co_return std::unexpected(E(id.error()));
  // The flags say that the session was created, and whether it replaced an expired one. A channel
  // with a lapsed row gives {id, true, true}, a channel without any row {id, true, false}.
  co_return Out::Commit(ChannelSession{*id, true, !del->empty()});
}

// Runs create_body in one transaction, so the removal of the expired row and the insert take
// effect together or not at all. An empty optional means the channel is taken; create_session
// turns that into an error, create_or_get_session looks up the holder.
awaitable<std::expected<std::optional<ChannelSession>, E>> try_create(PoolPtr pool, SessionTables t,
                                                                      Uuid7 channel_id, Uuid7 community_id,
                                                                      std::string instance_id) {
  // The lambda refers to this coroutine's parameters, which stay alive because the transaction is
  // awaited here. create_body receives copies, so the body leaves the captured values intact.
  Body<std::optional<ChannelSession>> body = [&](Transaction& tx) {
    return create_body(tx, t, channel_id, community_id, instance_id);
  };
  co_return co_await in_transaction(std::move(pool), std::move(body));
}

// Joins a user to a live session: reads the participation the user has now, runs the caller's
// fresh or move step, records the new instance and returns what was replaced. The participation is
// looked up by user alone, so one in another session of the same tables counts as previous too.
awaitable<std::expected<TxnOutcome<ParticipantJoin, E>, E>> add_body(Transaction& tx, SessionTables t,
                                                                     Uuid session_id, std::string user_ref,
                                                                     std::string instance_id, const TxStep& fresh,
                                                                     const TxStep& move) {
  using Out = TxnOutcome<ParticipantJoin, E>;
  // Shared: joins run side by side, a close_session_if_empty waits for them and sees their rows.
  auto alive = co_await alive_in(tx, t, session_id, "FOR SHARE");
  if (!alive) co_return std::unexpected(E(alive.error()));
  if (!*alive) co_return Out::Err(E(E::Kind::SessionNotFound));
  // This read must come before the UPDATE of instance_id further down, which would overwrite the
  // name of the instance that holds the old connection.
  auto current = co_await tx.query(
      fmt::format("SELECT connection_id, instance_id FROM {} WHERE user_ref = $1 AND expires_on > NOW()",
                  t.participants),
      params(Param::text(user_ref)));
  if (!current) co_return std::unexpected(E(current.error()));
  // The instance that holds the previous connection is the one its join recorded, not the one
  // that made or last took over its session.
  std::string previous_connection, previous_instance;
  if (!current->empty()) {
    auto c = current->row(0).text("connection_id");
    if (!c) co_return std::unexpected(E(c.error()));
    previous_connection = std::move(*c);
    auto i = current->row(0).text("instance_id");
    if (!i) co_return std::unexpected(E(i.error()));
    previous_instance = std::move(*i);
  }
  std::expected<void, PgError> w;
  // An empty string stands for no unexpired participation. An expired row that is still in the
  // table leads here as well, so the fresh step has to cope with a leftover row of the same user.
  if (previous_connection.empty()) {
    w = co_await fresh(tx);
  } else {
    w = co_await move(tx);
  }
  if (!w) co_return std::unexpected(E(w.error()));
  // Sets the instance in one place for both paths, so neither step needs to do it. It only
  // updates, which means the step before it must have left a row for this user.
  auto held = co_await tx.query(fmt::format("UPDATE {} SET instance_id = $2 WHERE user_ref = $1", t.participants),
                                params(Param::text(user_ref), Param::text(instance_id)));
  if (!held) co_return std::unexpected(E(held.error()));
  if (previous_connection.empty()) co_return Out::Commit(std::nullopt);
  // Example: a user connected as c1 on instance a joins again through instance b. The row now
  // names b, and the result is {a, c1}, which tells the caller which instance to ask to close
  // which connection.
  co_return Out::Commit(PreviousParticipation{std::move(previous_instance), std::move(previous_connection)});
}

// Ends the session: deletes every participant row, clears those users' active ids, then deletes
// the session's row.
awaitable<std::expected<void, PgError>> drop_session(Transaction& tx, SessionTables t, Uuid session_id) {
  // Participants go first because their user_refs are needed for the next update, and RETURNING
  // delivers them with the delete. Expiry is not tested, so lapsed rows of the session are removed
  // too.
  auto gone = co_await tx.query(fmt::format("DELETE FROM {} WHERE session_id = $1 RETURNING user_ref", t.participants),
                                params(uuid_param(session_id)));
  if (!gone) co_return std::unexpected(gone.error());
  std::vector<std::string> refs;
  for (int i = 0; i < gone->size(); ++i) {
    auto r = gone->row(i).text("user_ref");
    if (!r) co_return std::unexpected(r.error());
    refs.push_back(std::move(*r));
  }
  if (!refs.empty()) {
    // One statement covers all the users, and it is skipped when the session had no participants.
    // The live_users rows stay; only the active column named by the tables record becomes NULL.
    auto upd = co_await tx.query(
        fmt::format("UPDATE live_users SET {} = NULL WHERE user_ref = ANY($1)", t.active_column),
        params(Param::text_array(refs)));
    if (!upd) co_return std::unexpected(upd.error());
  }
  auto row = co_await tx.query(fmt::format("DELETE FROM {} WHERE session_id = $1", t.sessions),
                               params(uuid_param(session_id)));
  if (!row) co_return std::unexpected(row.error());
  co_return std::expected<void, PgError>{};
}

// Removes a participation only if it still belongs to the given session and connection. A missing
// session or participation is an error, while one that has moved on is an ordinary outcome that
// changes nothing.
awaitable<std::expected<TxnOutcome<RemoveOutcome, E>, E>> remove_body(Transaction& tx, SessionTables t,
                                                                      Uuid session_id, std::string user_ref,
                                                                      std::string connection_id,
                                                                      bool broadcast_roles) {
  using Out = TxnOutcome<RemoveOutcome, E>;
  // Shared, as joins: the close of the session waits for removals under way and sees them.
  auto alive = co_await alive_in(tx, t, session_id, "FOR SHARE");
  if (!alive) co_return std::unexpected(E(alive.error()));
  if (!*alive) co_return Out::Err(E(E::Kind::SessionNotFound));
  // The row lock keeps session and connection as read until the delete below. The role column is
  // selected only on request, so a participants table without one works when broadcast_roles is
  // false.
  auto cur = co_await tx.query(
      fmt::format("SELECT session_id, connection_id{} FROM {} WHERE user_ref = $1 AND expires_on > NOW() FOR UPDATE",
                  broadcast_roles ? ", role" : "", t.participants),
      params(Param::text(user_ref)));
  if (!cur) co_return std::unexpected(E(cur.error()));
  if (cur->empty()) co_return Out::Err(E(E::Kind::ParticipantNotFound));
  const auto row = cur->row(0);
  auto held_session = uuid_column(row, "session_id");
  auto held_connection = row.text("connection_id");
  if (!held_session) co_return std::unexpected(E(held_session.error()));
  if (!held_connection) co_return std::unexpected(E(held_connection.error()));
  // A participation of another session or connection belongs to a newer connection of the user.
  if (*held_session != session_id) co_return Out::Rollback(RemoveOutcome::moved);
  // Example: a user reconnects as c2 while the removal for c1 is still on its way. The late
  // removal finds c2 in the row, reports taken_over and leaves the new participation alone.
  if (*held_connection != connection_id) co_return Out::Rollback(RemoveOutcome::taken_over);
  bool broadcaster = false;
  if (broadcast_roles) {
    auto role = row.text("role");
    if (!role) co_return std::unexpected(E(role.error()));
    broadcaster = *role == "broadcaster";
  }
  auto del = co_await tx.query(
      fmt::format("DELETE FROM {} WHERE user_ref = $1 AND session_id = $2 AND connection_id = $3", t.participants),
      params(Param::text(user_ref), uuid_param(session_id), Param::text(connection_id)));
  if (!del) co_return std::unexpected(E(del.error()));
  // Has to be done here even for a broadcaster: this user's participant row is already deleted, so
  // drop_session would not find the user among the rows it returns.
  auto upd = co_await tx.query(fmt::format("UPDATE live_users SET {} = NULL WHERE user_ref = $1", t.active_column),
                               params(Param::text(user_ref)));
  if (!upd) co_return std::unexpected(E(upd.error()));
  // When the broadcaster leaves, the session ends for everyone: the remaining participants and the
  // session row go in the same transaction as the broadcaster's own row.
  if (broadcaster) {
    auto dropped = co_await drop_session(tx, t, session_id);
    if (!dropped) co_return std::unexpected(E(dropped.error()));
  }
  co_return Out::Commit(RemoveOutcome::removed);
}

// Closes a session in one transaction, either at once or only when no participant that counts is
// left. False means that nothing was changed.
awaitable<std::expected<TxnOutcome<bool, E>, E>> close_body(Transaction& tx, SessionTables t, Uuid session_id,
                                                            bool only_if_empty, const std::vector<std::string>& gone) {
  using Out = TxnOutcome<bool, E>;
  // The exclusive lock waits for joins and removals that hold the shared one and makes new ones
  // wait. Without it a join could add its row between the emptiness check and the delete.
  auto alive = co_await alive_in(tx, t, session_id, "FOR UPDATE");
  if (!alive) co_return std::unexpected(E(alive.error()));
  // A session that is gone or expired is no error for a close, so closing twice simply gives false
  // the second time.
  if (!*alive) co_return Out::Rollback(false);
  if (only_if_empty) {
    // Participants recorded on an instance listed in gone do not count. With rows on a and b, gone
    // = {a} keeps the session because of b, while {a, b} lets it close. An empty list excludes
    // nobody, so one unexpired row is enough to keep the session.
    auto held = co_await tx.query(
        fmt::format("SELECT 1 FROM {} WHERE session_id = $1 AND expires_on > NOW() AND NOT instance_id = ANY($2) "
                    "LIMIT 1",
                    t.participants),
        params(uuid_param(session_id), Param::text_array(gone)));
    if (!held) co_return std::unexpected(E(held.error()));
    if (!held->empty()) co_return Out::Rollback(false);
  }
  auto dropped = co_await drop_session(tx, t, session_id);
  if (!dropped) co_return std::unexpected(E(dropped.error()));
  co_return Out::Commit(true);
}

// Closes the session only while the given column still names the expected holder, and tells a
// vanished session apart from one that another holder has taken.
awaitable<std::expected<TxnOutcome<CloseIfHeld, E>, E>> close_if_held_body(Transaction& tx, SessionTables t,
                                                                            Uuid session_id,
                                                                            std::string_view holder_column,
                                                                            const std::string& holder) {
  using Out = TxnOutcome<CloseIfHeld, E>;
  // FOR UPDATE keeps the holder from changing between this check and the delete. The column name
  // is formatted in because an identifier cannot be bound, so it must be a real text column of the
  // sessions table.
  auto held = co_await tx.query(
      fmt::format("SELECT {} FROM {} WHERE session_id = $1 AND expires_on > NOW() FOR UPDATE", holder_column, t.sessions),
      params(uuid_param(session_id)));
  if (!held) co_return std::unexpected(E(held.error()));
  if (held->empty()) co_return Out::Rollback(CloseIfHeld::gone);
  auto by = held->row(0).text(holder_column);
  if (!by) co_return std::unexpected(E(by.error()));
  if (*by != holder) co_return Out::Rollback(CloseIfHeld::held_by_another);
  auto dropped = co_await drop_session(tx, t, session_id);
  if (!dropped) co_return std::unexpected(E(dropped.error()));
  co_return Out::Commit(CloseIfHeld::closed);
}

}  // namespace

// Reads the columns that participant rows have in common. The user and time columns are passed by
// name, so queries that name them differently can share this reader; the first column that fails
// to read ends it with that error.
std::expected<ParticipantHead, PgError> read_participant_head(const Row& row, std::string_view user_column,
                                                              std::string_view time_column) {
  auto user_ref = row.text(user_column);
  if (!user_ref) return std::unexpected(user_ref.error());
  auto session_id = uuid_column(row, "session_id");
  if (!session_id) return std::unexpected(session_id.error());
  auto username = row.text("username");
  if (!username) return std::unexpected(username.error());
  auto home_server = row.text("home_server");
  if (!home_server) return std::unexpected(home_server.error());
  auto time = row.timestamptz(time_column);
  if (!time) return std::unexpected(time.error());
  return ParticipantHead{std::move(*user_ref), *session_id, std::move(*username), std::move(*home_server), *time};
}

// A step for use inside a caller's transaction: creates the user's live row or refreshes it, and
// points its active column at the session.
awaitable<std::expected<void, PgError>> upsert_live_user(Transaction& tx, SessionTables t, std::string user_ref,
                                                         std::string username, std::string home_server,
                                                         Uuid session_id, Timestamp expires_on) {
  // The doubled braces are fmt's escape and reach the database as '{}', an empty JSON object. The
  // conflict branch does not list connections, so a user who already has a row keeps the stored
  // ones.
  auto r = co_await tx.query(
      fmt::format("INSERT INTO live_users (user_ref, username, home_server, {0}, connections, expires_on) "
                  "VALUES ($1, $2, $3, $4, '{{}}'::jsonb, $5) ON CONFLICT (user_ref) DO UPDATE SET "
                  "username = EXCLUDED.username, home_server = EXCLUDED.home_server, "
                  "{0} = EXCLUDED.{0}, expires_on = EXCLUDED.expires_on",
                  t.active_column),
      params(Param::text(user_ref), Param::text(username), Param::text(home_server), uuid_param(session_id),
             Param::timestamptz(expires_on)));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, PgError>{};
}

// The lighter counterpart of upsert_live_user: moves the active session and the expiry and leaves
// the name and home server alone. It inserts nothing, so without a row for the user it succeeds
// and has no effect.
awaitable<std::expected<void, PgError>> point_live_user(Transaction& tx, SessionTables t, std::string user_ref,
                                                        Uuid session_id, Timestamp expires_on) {
  auto r = co_await tx.query(
      fmt::format("UPDATE live_users SET {} = $2, expires_on = $3 WHERE user_ref = $1", t.active_column),
      params(Param::text(user_ref), uuid_param(session_id), Param::timestamptz(expires_on)));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, PgError>{};
}

// For connection c1 the body is {"closeConnectionId":"c1"}. The JSON library does the escaping, so
// any character in the id is encoded correctly.
std::string close_request_body(std::string_view connection_id) {
  boost::json::object o;
  o["closeConnectionId"] = connection_id;
  return boost::json::serialize(o);
}

// Repeating a declaration with equal options is harmless in AMQP, but different options for an
// existing queue are refused, so every declarer of this queue must use these. Not exclusive,
// because other instances connect to it too; auto-delete removes it once its last consumer has
// gone.
awaitable<std::expected<void, E>> ensure_instance_queue(amqp::Channel channel, std::string queue) {
  auto declared = co_await channel.declare_queue(std::move(queue),
                                                 amqp::QueueOptions{.durable = true, .exclusive = false, .auto_delete = true});
  if (!declared) co_return std::unexpected(E::broker(declared.error()));
  co_return std::expected<void, E>{};
}

awaitable<std::expected<void, E>> publish_close_request(amqp::Channel channel, std::string queue,
                                                        std::string connection_id) {
  // Declared before each publish, so that the queue exists even if its instance has not made it
  // yet; AMQP does not keep a message that no queue takes. The name is copied here and moved only
  // in the publish.
  auto ensured = co_await ensure_instance_queue(channel, queue);
  if (!ensured) co_return ensured;
  auto sent = co_await channel.publish_without_properties("", std::move(queue), close_request_body(connection_id));
  if (!sent) co_return std::unexpected(E::broker(sent.error()));
  co_return std::expected<void, E>{};
}

// The strict variant: a channel that already has an unexpired session is a failure with the
// kSessionExists text, and the id of that session is not returned.
awaitable<std::expected<Uuid, E>> create_session(PoolPtr pool, SessionTables tables, Uuid7 channel_id,
                                                 Uuid7 community_id, std::string instance_id) {
  auto made = co_await try_create(std::move(pool), tables, channel_id, community_id, std::move(instance_id));
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (!*made) co_return std::unexpected(E::failed(std::string(kSessionExists)));
  co_return (*made)->session_id;
}

awaitable<std::expected<ChannelSession, E>> create_or_get_session(PoolPtr pool, SessionTables tables,
                                                                  Uuid7 channel_id, Uuid7 community_id,
                                                                  std::string instance_id) {
  // The session that held the channel can close between the two statements: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The arguments are copied, since a later attempt needs them again. Example: the insert meets
    // a session, that session closes before the lookup, the lookup finds none, and the second
    // attempt creates a new one.
    auto made = co_await try_create(pool, tables, channel_id, community_id, instance_id);
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (*made) co_return **made;
    auto existing = co_await get_session_id_for_channel(pool, tables, channel_id);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    // The false flag marks a session that was found and not created, so a caller can tell whether
    // it opened the session itself.
    if (*existing) co_return ChannelSession{**existing, false};
  }
  // Reached only when all three attempts met a taken channel and then found no session to return.
  co_return std::unexpected(E::failed(std::string(kStaleState)));
}

// An expired row is treated like no row, in line with create_body, which would replace it.
awaitable<std::expected<std::optional<Uuid>, E>> get_session_id_for_channel(PoolPtr pool, SessionTables tables,
                                                                            Uuid7 channel_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      fmt::format("SELECT session_id FROM {} WHERE channel_id = $1 AND expires_on > NOW()", tables.sessions),
      params(Param::uuid(channel_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<Uuid>{};
  auto id = uuid_column(r->row(0), "session_id");
  if (!id) co_return std::unexpected(E(id.error()));
  co_return std::optional<Uuid>(*id);
}

// Takes no lock, so the answer can be outdated as soon as it arrives. It does not replace the
// check in add_body, which holds the session row while joining.
awaitable<std::expected<bool, E>> session_alive(PoolPtr pool, SessionTables tables, Uuid session_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      fmt::format("SELECT 1 FROM {} WHERE session_id = $1 AND expires_on > NOW()", tables.sessions),
      params(uuid_param(session_id)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return !r->empty();
}

awaitable<std::expected<ParticipantJoin, E>> participant_add(PoolPtr pool, SessionTables tables, Uuid session_id,
                                                             std::string user_ref, std::string instance_id,
                                                             TxStep fresh, TxStep move) {
  // The turn stays in a local variable, so it is kept until the transaction below has finished. It
  // is taken before the transaction starts, not inside it.
  auto turn = co_await live_user::take_user_turn(pool, user_ref);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  Body<ParticipantJoin> body = [&](Transaction& tx) {
    return add_body(tx, tables, session_id, user_ref, instance_id, fresh, move);
  };
  co_return co_await in_transaction(std::move(pool), std::move(body));
}

// One member's heartbeat prolongs the session for everyone in it, while the other participants'
// rows keep their own expiry.
awaitable<std::expected<void, E>> participant_heartbeat(PoolPtr pool, SessionTables tables, Uuid session_id,
                                                        std::string user_ref) {
  auto turn = co_await live_user::take_user_turn(pool, user_ref);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  // One statement: every member of a call refreshes the session's one row, and a transaction of
  // several round trips would hold that row's lock across them while the other members queue.
  const auto expires_on = live_user::ttl_expires_on(vostrel_common::now_utc());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // PostgreSQL runs the updates in WITH even though the final SELECT does not read them, and all
  // parts see the same snapshot, so the flags describe the state before the refresh. Each update
  // needs both flags: with a live session but an expired live_users row, member is false and no
  // expiry is moved.
  auto r = co_await conn->query(
      fmt::format(
          "WITH found AS (SELECT EXISTS (SELECT 1 FROM {0} WHERE session_id = $1 AND expires_on > NOW()) AS "
          "session, "
          "EXISTS (SELECT 1 FROM {1} WHERE session_id = $1 AND user_ref = $2 AND expires_on > NOW()) "
          "AND EXISTS (SELECT 1 FROM live_users WHERE user_ref = $2 AND expires_on > NOW()) AS member), "
          "s AS (UPDATE {0} SET expires_on = $3 WHERE session_id = $1 AND (SELECT session AND member FROM "
          "found)), "
          "p AS (UPDATE {1} SET expires_on = $3 WHERE session_id = $1 AND user_ref = $2 "
          "AND (SELECT session AND member FROM found)), "
          "u AS (UPDATE live_users SET expires_on = $3 WHERE user_ref = $2 AND (SELECT session AND member "
          "FROM found)) "
          "SELECT session, member FROM found",
          tables.sessions, tables.participants),
      params(uuid_param(session_id), Param::text(user_ref), Param::timestamptz(expires_on)));
  if (!r) co_return std::unexpected(E(r.error()));
  // The final SELECT yields exactly one row, so row(0) exists. The session flag is checked first:
  // when both are false the caller gets SessionNotFound.
  auto session = r->row(0).boolean("session");
  if (!session) co_return std::unexpected(E(session.error()));
  if (!*session) co_return std::unexpected(E(E::Kind::SessionNotFound));
  auto member = r->row(0).boolean("member");
  if (!member) co_return std::unexpected(E(member.error()));
  if (!*member) co_return std::unexpected(E(E::Kind::ParticipantNotFound));
  co_return std::expected<void, E>{};
}

// Takes the user's turn as participant_add does, so a removal and a join that use the same turn
// are ordered before either touches the rows.
awaitable<std::expected<RemoveOutcome, E>> participant_remove(PoolPtr pool, SessionTables tables, Uuid session_id,
                                                              std::string user_ref, std::string connection_id,
                                                              bool broadcast_roles) {
  auto turn = co_await live_user::take_user_turn(pool, user_ref);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  Body<RemoveOutcome> body = [&](Transaction& tx) {
    return remove_body(tx, tables, session_id, user_ref, connection_id, broadcast_roles);
  };
  co_return co_await in_transaction(std::move(pool), std::move(body));
}

// Closes without looking at participants, so the gone list is left empty and is not read.
awaitable<std::expected<bool, E>> close_session(PoolPtr pool, SessionTables tables, Uuid session_id) {
  Body<bool> body = [&](Transaction& tx) { return close_body(tx, tables, session_id, false, {}); };
  co_return co_await in_transaction(std::move(pool), std::move(body));
}

// Meant for use after instances have disappeared: their participants may still have unexpired
// rows, and gone keeps those from holding the session open.
awaitable<std::expected<bool, E>> close_session_if_empty(PoolPtr pool, SessionTables tables, Uuid session_id,
                                                         std::vector<std::string> gone) {
  Body<bool> body = [&](Transaction& tx) { return close_body(tx, tables, session_id, true, gone); };
  co_return co_await in_transaction(std::move(pool), std::move(body));
}

// Lists each other instance once, however many participants it holds, so a caller can notify every
// instance a single time. Expired participations do not count.
awaitable<std::expected<std::vector<std::string>, E>> participant_instances(PoolPtr pool, SessionTables tables,
                                                                            Uuid session_id, std::string self) {
  return query_rows<std::string>(
      std::move(pool),
      fmt::format("SELECT DISTINCT instance_id FROM {} WHERE session_id = $1 AND expires_on > NOW() "
                  "AND instance_id <> '' AND instance_id <> $2",
                  tables.participants),
      params(uuid_param(session_id), Param::text(self)),
      [](const Row& row) { return row.text("instance_id"); });
}

// The outcome separates closed, gone and held_by_another, and only the first of them changes rows.
awaitable<std::expected<CloseIfHeld, E>> close_session_if_held(PoolPtr pool, SessionTables tables, Uuid session_id,
                                                             std::string_view holder_column, std::string holder) {
  Body<CloseIfHeld> body = [&](Transaction& tx) {
    return close_if_held_body(tx, tables, session_id, holder_column, holder);
  };
  co_return co_await in_transaction(std::move(pool), std::move(body));
}

}  // namespace vostrel_db::live_session
