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

// One upsert per update, in order, on one connection and without a transaction; the result is
// the updates that moved a cursor, in input order. An update to the stored id or an earlier one
// changes nothing and is left out. On a failing statement the earlier updates stay applied and
// Postgres is returned. An empty list takes no connection.
boost::asio::awaitable<std::expected<std::vector<ChannelReadCursorUpdate>, ReadCursorRepoError>>
batch_upsert_channel_read_cursors(PoolPtr pool, std::string user_ref,
                                  std::vector<ChannelReadCursorUpdate> updates);
boost::asio::awaitable<std::expected<std::vector<DirectMessageReadCursorUpdate>, ReadCursorRepoError>>
batch_upsert_dm_read_cursors(PoolPtr pool, std::string user_ref,
                             std::vector<DirectMessageReadCursorUpdate> updates);

// One statement for all (community id, channel id) pairs: a row for each pair whose channel has
// an active message, in the database's order. An empty list takes no connection.
boost::asio::awaitable<std::expected<std::vector<ChannelUnreadRow>, ReadCursorRepoError>>
batch_channel_unread_summary(PoolPtr pool, std::string user_ref,
                             std::vector<std::pair<Uuid7, Uuid7>> channels);
// The same for rooms.
boost::asio::awaitable<std::expected<std::vector<DirectMessageUnreadRow>, ReadCursorRepoError>>
batch_dm_unread_summary(PoolPtr pool, std::string user_ref, std::vector<Uuid7> room_ids);

}  // namespace vostrel_db::read_cursor
