#pragma once
// Read cursors: per user, the last message read in each channel chat and direct-message room,
// and the unread summaries computed from them. Cursors only move to later message ids (the
// database's UUID order, creation order for Uuid7). Every operation takes one pooled
// connection; failures are ReadCursorRepoError (Pool, Postgres). The user is always the
// "username@home_server" text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "models/read_cursor.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::read_cursor {

using vostrel_models::read_cursor::ChannelReadCursorUpdate;
using vostrel_models::read_cursor::DirectMessageReadCursorUpdate;
using vostrel_models::uuid7::Uuid7;

enum class ReadCursorRepoErrorKind { Pool, Postgres };

struct ReadCursorRepoError : RepoError<ReadCursorRepoErrorKind> {
  using Kind = ReadCursorRepoErrorKind;
  using RepoError::RepoError;
  // "pool: " or "postgres: " and the cause.
  std::string text() const;
};

struct ChannelUnreadRow {
  Uuid7 community_id;
  Uuid7 channel_id;
  Uuid7 latest_message_id;
  std::optional<Uuid7> last_read_message_id;
  std::int64_t unread_count = 0;
  bool has_unread = false;
};
using ChannelUnreadSummary = ChannelUnreadRow;

struct DirectMessageUnreadRow {
  Uuid7 room_id;
  Uuid7 latest_message_id;
  std::optional<Uuid7> last_read_message_id;
  std::int64_t unread_count = 0;
  bool has_unread = false;
};
using DirectMessageUnreadSummary = DirectMessageUnreadRow;

// No cursor: true; otherwise whether the latest id is later than the cursor.
bool compute_has_unread(const Uuid7& latest_message_id, const std::optional<Uuid7>& last_read_message_id);

// Whether the message exists in that channel of that community and is not deleted.
boost::asio::awaitable<std::expected<bool, ReadCursorRepoError>> chat_message_exists_active(
    PoolPtr pool, Uuid7 community_id, Uuid7 channel_id, Uuid7 message_id);
// Whether the message exists in that room and is not deleted.
boost::asio::awaitable<std::expected<bool, ReadCursorRepoError>> direct_message_exists_active(
    PoolPtr pool, Uuid7 room_id, Uuid7 message_id);

// The most entries one batch may hold; the API refuses more.
inline constexpr std::size_t kMaxReadCursorBatch = 1000;

// What one batch entry refers to, for the caller's checks, in input order: whether the channel
// is in the community (and public), whether the user is a member of the community, whether the
// message is an active one of that channel. One statement for the whole batch.
struct ChannelReadTarget {
  bool channel_found = false;
  bool is_public = false;
  bool member = false;
  bool message_found = false;
};
boost::asio::awaitable<std::expected<std::vector<ChannelReadTarget>, ReadCursorRepoError>> channel_read_targets(
    PoolPtr pool, std::string user_ref, const std::vector<ChannelReadCursorUpdate>& updates);
// The same for rooms: whether the message is an active one of that room (room access is the
// caller's check).
boost::asio::awaitable<std::expected<std::vector<bool>, ReadCursorRepoError>> dm_read_messages_found(
    PoolPtr pool, const std::vector<DirectMessageReadCursorUpdate>& updates);

// One statement for the whole batch: each channel's (room's) latest id of the batch is written
// where it is above the stored one. The result is the updates that moved a cursor, in input
// order, as one upsert per update would have moved it (an update to the stored id or an earlier
// one is left out). On failure nothing is written and Postgres is returned. An empty list takes
// no connection.
boost::asio::awaitable<std::expected<std::vector<ChannelReadCursorUpdate>, ReadCursorRepoError>>
batch_upsert_channel_read_cursors(PoolPtr pool, std::string user_ref,
                                  std::vector<ChannelReadCursorUpdate> updates);
boost::asio::awaitable<std::expected<std::vector<DirectMessageReadCursorUpdate>, ReadCursorRepoError>>
batch_upsert_dm_read_cursors(PoolPtr pool, std::string user_ref,
                             std::vector<DirectMessageReadCursorUpdate> updates);

// The summary statements. Each channel's (room's) active messages are read once, through the
// partial index of active messages, for the newest id, the count and the count after the cursor
// together: picking the newest by id with ORDER BY id LIMIT 1 walks the whole primary key
// backwards whenever the channel's newest message is not among the newest of all channels. (The
// server has no max(uuid); the C-collated hyphenated text orders as the 16 bytes do.)
// Channels: $1 community ids, $2 channel ids (pair i from element i of each), $3 the user reference.
inline constexpr std::string_view kChannelUnreadSummarySql =
    "SELECT t.community_id, t.channel_id, latest.id AS latest_message_id, cur.last_read_message_id, "
    "CASE WHEN cur.last_read_message_id IS NULL THEN latest.cnt ELSE latest.after_cursor END AS unread_count "
    "FROM UNNEST($1::uuid[], $2::uuid[]) AS t(community_id, channel_id) "
    "LEFT JOIN channel_chat_read_cursors cur "
    "ON cur.user_ref = $3 AND cur.community_id = t.community_id AND cur.channel_id = t.channel_id "
    "INNER JOIN LATERAL ( "
    "SELECT MAX(m.id::text COLLATE \"C\")::uuid AS id, COUNT(*)::bigint AS cnt, "
    "COUNT(*) FILTER (WHERE m.id > cur.last_read_message_id)::bigint AS after_cursor "
    "FROM chat_messages m "
    "WHERE m.channel_id = t.channel_id AND m.community_id = t.community_id AND m.date_deleted IS NULL "
    ") latest ON latest.cnt > 0";
// Rooms: $1 room ids, $2 the user reference.
inline constexpr std::string_view kDirectMessageUnreadSummarySql =
    "SELECT t.room_id, latest.id AS latest_message_id, cur.last_read_message_id, "
    "CASE WHEN cur.last_read_message_id IS NULL THEN latest.cnt ELSE latest.after_cursor END AS unread_count "
    "FROM UNNEST($1::uuid[]) AS t(room_id) "
    "LEFT JOIN direct_message_read_cursors cur ON cur.user_ref = $2 AND cur.room_id = t.room_id "
    "INNER JOIN LATERAL ( "
    "SELECT MAX(m.id::text COLLATE \"C\")::uuid AS id, COUNT(*)::bigint AS cnt, "
    "COUNT(*) FILTER (WHERE m.id > cur.last_read_message_id)::bigint AS after_cursor "
    "FROM direct_messages m WHERE m.room_id = t.room_id AND m.date_deleted IS NULL "
    ") latest ON latest.cnt > 0";

// One statement for all (community id, channel id) pairs: a row for each pair whose channel has
// an active message, in the database's order. An empty list takes no connection.
boost::asio::awaitable<std::expected<std::vector<ChannelUnreadRow>, ReadCursorRepoError>>
batch_channel_unread_summary(PoolPtr pool, std::string user_ref,
                             std::vector<std::pair<Uuid7, Uuid7>> channels);
// The same for rooms.
boost::asio::awaitable<std::expected<std::vector<DirectMessageUnreadRow>, ReadCursorRepoError>>
batch_dm_unread_summary(PoolPtr pool, std::string user_ref, std::vector<Uuid7> room_ids);

}  // namespace vostrel_db::read_cursor
