#pragma once
// What the voice, video and screenshare session stores share: their tables differ, their
// statements do not. A channel's session row, the participant row keyed by the user, the
// user's active session id in live_users, and the instance queue that asks another service
// instance to close a duplicate connection. Each transactional operation runs in one
// transaction and rolls back fully on a refusal or a failure. Used by db/voice_session,
// db/video_session and db/screenshare_session; callers outside db use those.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "db/live_error.hpp"
#include "db/pool.hpp"
#include "db/txn.hpp"
#include "events/amqp.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::live_session {

using vostrel_common::Uuid;
using vostrel_models::uuid7::Uuid7;
using E = LiveStoreError;

struct SessionTables {
  std::string_view sessions;       // one row per session
  std::string_view participants;   // one row per user
  std::string_view active_column;  // the live_users column naming the user's session
};

// The user's earlier live participation that a join moved: the instance that holds its
// connection ("" when no instance was recorded) and its connection id (never empty).
struct PreviousParticipation {
  std::string previous_instance_id;
  std::string previous_connection_id;
  friend bool operator==(const PreviousParticipation&, const PreviousParticipation&) = default;
};
using ParticipantJoin = std::optional<PreviousParticipation>;

struct ChannelSession {
  Uuid session_id;
  bool created = false;
  bool replaced_expired = false;  // an expired session of the channel was deleted to make room
};

inline constexpr std::string_view kSessionExists = "a session already exists for this channel";
inline constexpr std::string_view kStaleState = "channel had no session id after create conflict; stale state";

// The close request's body: {"closeConnectionId":"<id>"} in compact form.
std::string close_request_body(std::string_view connection_id);
// Declares the instance queue: durable, auto-delete, not exclusive, no arguments.
boost::asio::awaitable<std::expected<void, E>> ensure_instance_queue(vostrel_events::amqp::Channel channel,
                                                                     std::string queue);
// Declares the queue, then publishes the close request to the default exchange with the queue
// name as routing key and no message properties.
boost::asio::awaitable<std::expected<void, E>> publish_close_request(vostrel_events::amqp::Channel channel,
                                                                     std::string queue,
                                                                     std::string connection_id);

// Deletes the channel's expired row, then inserts a new session (random v4 id) unless an
// unexpired one holds the channel: Failed kSessionExists.
boost::asio::awaitable<std::expected<Uuid, E>> create_session(PoolPtr pool, SessionTables tables, Uuid7 channel_id,
                                                              Uuid7 community_id, std::string instance_id);
// create_session; on kSessionExists the existing id with created false (Failed kStaleState
// when it vanished in between three times).
boost::asio::awaitable<std::expected<ChannelSession, E>> create_or_get_session(PoolPtr pool, SessionTables tables,
                                                                               Uuid7 channel_id,
                                                                               Uuid7 community_id,
                                                                               std::string instance_id);
boost::asio::awaitable<std::expected<std::optional<Uuid>, E>> get_session_id_for_channel(PoolPtr pool,
                                                                                         SessionTables tables,
                                                                                         Uuid7 channel_id);
// Whether the session row is unexpired, on a pooled connection.
boost::asio::awaitable<std::expected<bool, E>> session_alive(PoolPtr pool, SessionTables tables, Uuid session_id);

// A statement run inside the join's transaction.
using TxStep = std::function<boost::asio::awaitable<std::expected<void, PgError>>(Transaction&)>;

// The session must be unexpired (SessionNotFound). Without an unexpired participation of the
// user holding a connection id, `fresh` writes the live user and the participant: nothing is
// returned. Otherwise `move` moves that participation to the new session and connection, and
// the earlier one is returned. The row records `instance_id` as the instance holding the
// connection.
boost::asio::awaitable<std::expected<ParticipantJoin, E>> participant_add(PoolPtr pool, SessionTables tables,
                                                                          Uuid session_id, std::string user_ref,
                                                                          std::string instance_id, TxStep fresh,
                                                                          TxStep move);

// Extends the session, participant and live-user rows together. SessionNotFound, or
// ParticipantNotFound when the participant or live-user row is missing or expired.
boost::asio::awaitable<std::expected<void, E>> participant_heartbeat(PoolPtr pool, SessionTables tables,
                                                                     Uuid session_id, std::string user_ref);

// How a connection's participation ended: removed by this call; taken over by a newer connection
// of the user in the same session (the user is still there); or moved by a newer connection to
// another session (the user left this one). Nothing is changed but for `removed`.
enum class RemoveOutcome { removed, taken_over, moved };

// Removes the participation that this connection holds in this session. SessionNotFound,
// ParticipantNotFound. With `broadcast_roles`, a removed "broadcaster" row ends the broadcast:
// its viewers' rows and the session row go too.
boost::asio::awaitable<std::expected<RemoveOutcome, E>> participant_remove(PoolPtr pool, SessionTables tables,
                                                                           Uuid session_id, std::string user_ref,
                                                                           std::string connection_id,
                                                                           bool broadcast_roles);

// The instances other than `self` that hold unexpired participants of the session.
boost::asio::awaitable<std::expected<std::vector<std::string>, E>> participant_instances(PoolPtr pool,
                                                                                         SessionTables tables,
                                                                                         Uuid session_id,
                                                                                         std::string self);

// Deletes an unexpired session with its participant rows, clearing their users' active ids:
// true; false when the session is absent or expired.
boost::asio::awaitable<std::expected<bool, E>> close_session(PoolPtr pool, SessionTables tables, Uuid session_id);
// close_session, only while no unexpired participant row of the session remains but rows of the
// `gone` instances (which no longer hold their connections); false otherwise. A join in flight
// finishes first (it holds the session row shared), so its row counts.
boost::asio::awaitable<std::expected<bool, E>> close_session_if_empty(PoolPtr pool, SessionTables tables,
                                                                      Uuid session_id,
                                                                      std::vector<std::string> gone = {});

// close_session, only while the unexpired session row's `holder_column` names `holder` (its row
// locked meanwhile).
enum class CloseIfHeld { closed, held_by_another, gone };
boost::asio::awaitable<std::expected<CloseIfHeld, E>> close_session_if_held(PoolPtr pool, SessionTables tables,
                                                                            Uuid session_id,
                                                                            std::string_view holder_column,
                                                                            std::string holder);

// What every participant record starts with, in this order: the user, the session, the user's
// name and home server (from the live user row) and when the user joined.
struct ParticipantHead {
  std::string user_ref;
  Uuid session_id;
  std::string username;
  std::string home_server;
  Timestamp date_joined;
  friend bool operator==(const ParticipantHead&, const ParticipantHead&) = default;
};
// The head from the columns of the same names, the user read from `user_column` and the time
// from `time_column`.
std::expected<ParticipantHead, PgError> read_participant_head(const Row& row, std::string_view user_column = "user_ref",
                                                              std::string_view time_column = "date_joined");

// Inside a join's transaction: the user's live row names `session_id` as its active session of
// this kind (a new row starts with an empty connection map; an existing one keeps its map and
// its other kinds' sessions).
boost::asio::awaitable<std::expected<void, PgError>> upsert_live_user(Transaction& tx, SessionTables tables,
                                                                      std::string user_ref, std::string username,
                                                                      std::string home_server, Uuid session_id,
                                                                      Timestamp expires_on);
// Inside a join's transaction: the user's live row follows a moved participation.
boost::asio::awaitable<std::expected<void, PgError>> point_live_user(Transaction& tx, SessionTables tables,
                                                                     std::string user_ref, Uuid session_id,
                                                                     Timestamp expires_on);

// Runs `body` in a transaction on a pooled connection and ends it as the body decided.
template <class T>
using Body = std::function<boost::asio::awaitable<std::expected<TxnOutcome<T, E>, E>>(Transaction&)>;

template <class T>
boost::asio::awaitable<std::expected<T, E>> in_transaction(PoolPtr pool, Body<T> body) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto outcome = co_await body(*tx);
  co_return co_await finish_transaction(std::move(*tx), std::move(outcome));
}

// One statement on a pooled connection, every row through `map`, in database order.
template <class T, class Map>
boost::asio::awaitable<std::expected<std::vector<T>, E>> query_rows(PoolPtr pool, std::string sql,
                                                                    std::vector<Param> args, Map map) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::move(sql), std::move(args));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    auto v = map(r->row(i));
    if (!v) co_return std::unexpected(E(v.error()));
    out.push_back(std::move(*v));
  }
  co_return out;
}

// The participants of the channel's live session by `select` ($1 the session id): empty when
// the channel has no live session or it ended between the two reads.
template <class T, class Map>
boost::asio::awaitable<std::expected<std::vector<T>, E>> list_for_channel(PoolPtr pool, SessionTables tables,
                                                                          Uuid7 channel_id, std::string select,
                                                                          Map map) {
  auto id = co_await get_session_id_for_channel(pool, tables, channel_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (!*id) co_return std::vector<T>{};
  auto alive = co_await session_alive(pool, tables, **id);
  if (!alive) co_return std::unexpected(std::move(alive.error()));
  if (!*alive) co_return std::vector<T>{};
  co_return co_await query_rows<T>(std::move(pool), std::move(select), params(Param::uuid((*id)->bytes)), map);
}

}  // namespace vostrel_db::live_session
