/*
 * Runs joins and flag changes for kinds of live session that share a layout but whose participants
 * tables have some columns of their own. A ChannelShape holds the SQL built once for a kind;
 * joining hands participant_add two alternative steps, and a flag change runs its body through
 * in_transaction. Table and column names are formatted into the SQL while values travel as
 * parameters, so those names must come from the program and not from a request.
 */
#include "db/channel_sessions.hpp"

#include <fmt/format.h>

namespace vostrel_db::live_session {

using boost::asio::awaitable;

namespace {

// Own column i is bound to $(i + 6) because $1 to $5 are the fixed columns. Own columns a and b
// give ", a, b", ", $6, $7" and ", a = EXCLUDED.a, b = EXCLUDED.b"; each piece brings its leading
// comma, so an empty list leaves a valid statement. The conflict target is user_ref alone: a user
// has one row per table, and joining another session overwrites it.
std::string upsert_participant_sql(std::string_view participants, std::span<const std::string_view> own) {
  std::string columns, values, updates;
  for (std::size_t i = 0; i < own.size(); ++i) {
    columns += fmt::format(", {}", own[i]);
    values += fmt::format(", ${}", i + 6);
    updates += fmt::format(", {0} = EXCLUDED.{0}", own[i]);
  }
  return fmt::format(
      "INSERT INTO {0} (user_ref, session_id, date_joined, connection_id, expires_on{1}) "
      "VALUES ($1, $2, $3, $4, $5{2}) ON CONFLICT (user_ref) DO UPDATE SET "
      "session_id = EXCLUDED.session_id, date_joined = EXCLUDED.date_joined, "
      "connection_id = EXCLUDED.connection_id, expires_on = EXCLUDED.expires_on{3}",
      participants, columns, values, updates);
}

// Own columns follow the six fixed ones in the order given. A participant is listed only while
// both its own row and its live_users row are unexpired.
std::string select_participants_sql(std::string_view participants, std::span<const std::string_view> own) {
  std::string columns;
  for (auto column : own) columns += fmt::format(", sp.{}", column);
  return fmt::format(
      "SELECT sp.user_ref, sp.session_id, u.username, u.home_server, sp.date_joined, sp.connection_id{1} "
      "FROM {0} sp JOIN live_users u ON u.user_ref = sp.user_ref "
      "WHERE sp.session_id = $1 AND sp.expires_on > NOW() AND u.expires_on > NOW()",
      participants, columns);
}

// A join of a user who already takes part through a connection: the row keeps its date_joined
// and own columns.
awaitable<std::expected<void, PgError>> move_participation(Transaction& tx, SessionTables t, std::string user_ref,
                                                           Uuid session_id, std::string connection_id,
                                                           Timestamp expires_on) {
  // The row is found by user alone, whichever session it names now, which is how a participation
  // moves between sessions. It expects the row to exist, since an update that matches nothing is
  // not reported.
  auto moved = co_await tx.query(
      fmt::format("UPDATE {} SET session_id = $2, connection_id = $3, expires_on = $4 WHERE user_ref = $1",
                  t.participants),
      params(Param::text(user_ref), Param::uuid(session_id.bytes), Param::text(connection_id),
             Param::timestamptz(expires_on)));
  if (!moved) co_return std::unexpected(moved.error());
  co_return co_await point_live_user(tx, t, std::move(user_ref), session_id, expires_on);
}

// Two levels of failure: the outer error is a failed statement, while Out::Err carries an answer
// about the data, a missing session or participant.
awaitable<std::expected<TxnOutcome<bool, E>, E>> flag_body(Transaction& tx, SessionTables t, std::string_view column,
                                                           bool session_must_live, Uuid session_id,
                                                           std::string user_ref, bool value) {
  using Out = TxnOutcome<bool, E>;
  // Checked first so that a dead session is told apart from a user who is not in it; without this
  // check both end as ParticipantNotFound.
  if (session_must_live) {
    auto alive = co_await tx.query(
        fmt::format("SELECT 1 FROM {} WHERE session_id = $1 AND expires_on > NOW()", t.sessions),
        params(Param::uuid(session_id.bytes)));
    if (!alive) co_return std::unexpected(E(alive.error()));
    if (alive->empty()) co_return Out::Err(E(E::Kind::SessionNotFound));
  }
  auto r = co_await tx.query(
      fmt::format("UPDATE {} SET {} = $3 WHERE session_id = $1 AND user_ref = $2 AND expires_on > NOW()",
                  t.participants, column),
      params(Param::uuid(session_id.bytes), Param::text(user_ref), Param::boolean(value)));
  if (!r) co_return std::unexpected(E(r.error()));
  // Setting a flag to the value it already has still matches the row, so zero means that the user
  // has no unexpired participation in this session.
  if (r->affected_rows() == 0) co_return Out::Err(E(E::Kind::ParticipantNotFound));
  co_return Out::Commit(true);
}

}  // namespace

// The statements are built here and kept as strings, so own_columns need only stay valid during
// construction. A kind "x" gives the prefix "xhost:" and the log target "vostrel_db::x_session".
ChannelShape::ChannelShape(std::string_view kind, SessionTables tables, std::span<const std::string_view> own_columns)
    : tables(tables),
      host_queue_prefix(fmt::format("{}host:", kind)),
      upsert_participant(upsert_participant_sql(tables.participants, own_columns)),
      select_participants(select_participants_sql(tables.participants, own_columns)),
      purge_log_target(fmt::format("vostrel_db::{}_session", kind)),
      purge_message(fmt::format("purged expired live {} records", kind)) {}

// Writes the live_users row first, then the participation, both in the caller's transaction;
// committing or rolling back is left to the caller.
awaitable<std::expected<void, PgError>> upsert_live_user_and_participant(Transaction& tx, const ChannelShape& shape,
                                                                         JoiningParticipant p, Uuid session_id,
                                                                         Timestamp expires_on) {
  auto user = co_await upsert_live_user(tx, shape.tables, p.user_ref, p.username, p.home_server, session_id,
                                        expires_on);
  if (!user) co_return user;
  std::vector<Param> args = params(Param::text(p.user_ref), Param::uuid(session_id.bytes),
                                   Param::timestamptz(p.date_joined), Param::text(p.connection_id),
                                   Param::timestamptz(expires_on));
  // Appended after the five fixed values, so p.own must hold one value for each own column, in the
  // order the shape was built with: two own columns make seven arguments.
  for (auto& v : p.own) args.push_back(std::move(v));
  auto part = co_await tx.query(shape.upsert_participant, std::move(args));
  if (!part) co_return std::unexpected(part.error());
  co_return std::expected<void, PgError>{};
}

awaitable<std::expected<ParticipantJoin, E>> join_channel_session(PoolPtr pool, const ChannelShape& shape,
                                                                  JoiningParticipant participant, Uuid session_id,
                                                                  Timestamp expires_on, std::string instance_id) {
  std::string user_ref = participant.user_ref;
  // Each step keeps its own copy of the participant and passes it on by copy, so running a step
  // leaves its values intact. The shape is held by reference and must outlive the returned
  // awaitable.
  TxStep fresh = [&shape, participant, session_id, expires_on](Transaction& tx) {
    return upsert_live_user_and_participant(tx, shape, participant, session_id, expires_on);
  };
  // The step for a user already taking part; it uses neither date_joined nor the own values of the
  // new request, so the stored ones stay.
  TxStep move = [&shape, participant, session_id, expires_on](Transaction& tx) {
    return move_participation(tx, shape.tables, participant.user_ref, session_id, participant.connection_id,
                              expires_on);
  };
  return participant_add(std::move(pool), shape.tables, session_id, std::move(user_ref), std::move(instance_id),
                         std::move(fresh), std::move(move));
}

awaitable<std::expected<void, E>> set_participant_flag(PoolPtr pool, SessionTables tables, std::string_view column,
                                                       bool session_must_live, Uuid session_id, std::string user_ref,
                                                       bool value) {
  // Capturing by reference works because this coroutine's frame stays alive until in_transaction
  // has finished. The column view must stay valid just as long.
  Body<bool> body = [&](Transaction& tx) {
    return flag_body(tx, tables, column, session_must_live, session_id, user_ref, value);
  };
  auto r = co_await in_transaction(std::move(pool), std::move(body));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, E>{};
}

}  // namespace vostrel_db::live_session
