#include "db/read_cursor.hpp"

#include "common/time_text.hpp"

namespace vostrel_db::read_cursor {

using boost::asio::awaitable;
using E = ReadCursorRepoError;

namespace {

std::expected<std::optional<Uuid7>, PgError> opt_uuid(const Row& row, std::string_view column) {
  if (row.is_null(column)) return std::optional<Uuid7>{};
  auto id = row.uuid(column);
  if (!id) return std::unexpected(id.error());
  return std::optional<Uuid7>(Uuid7(*id));
}

// The columns both summary statements share.
struct SummaryColumns {
  Uuid7 latest;
  std::optional<Uuid7> last_read;
  std::int64_t unread_count = 0;
};

std::expected<SummaryColumns, PgError> summary_columns(const Row& row) {
  auto latest = row.uuid("latest_message_id");
  if (!latest) return std::unexpected(latest.error());
  auto last_read = opt_uuid(row, "last_read_message_id");
  if (!last_read) return std::unexpected(last_read.error());
  auto count = row.integer("unread_count");
  if (!count) return std::unexpected(count.error());
  return SummaryColumns{Uuid7(*latest), *last_read, *count};
}

awaitable<std::expected<bool, E>> exists(PoolPtr pool, std::string sql, std::vector<Param> args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::move(sql), std::move(args));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return !r->empty();
}

// Runs the upsert once per update on one connection, outside a transaction: what was written
// before a failure stays. Gives the updates that moved a cursor.
template <class Update, class ParamsOf>
awaitable<std::expected<std::vector<Update>, E>> upsert_each(PoolPtr pool, std::vector<Update> updates,
                                                             std::string sql, ParamsOf params_of) {
  std::vector<Update> applied;
  if (updates.empty()) co_return applied;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  const auto batch_time = vostrel_common::now_utc();
  for (auto& u : updates) {
    auto r = co_await conn->query(sql, params_of(u, batch_time));
    if (!r) co_return std::unexpected(E(r.error()));
    if (r->affected_rows() == 1) applied.push_back(std::move(u));
  }
  co_return applied;
}

}  // namespace

std::string ReadCursorRepoError::text() const {
  switch (kind) {
    case Kind::Pool:
      return "pool: " + cause;
    case Kind::Postgres:
      return "postgres: " + cause;
  }
  return cause;
}

bool compute_has_unread(const Uuid7& latest_message_id, const std::optional<Uuid7>& last_read_message_id) {
  // Byte-wise order of the 16 bytes is the big-endian 128-bit order PostgreSQL uses for UUIDs.
  return !last_read_message_id || latest_message_id > *last_read_message_id;
}

awaitable<std::expected<bool, E>> chat_message_exists_active(PoolPtr pool, Uuid7 community_id,
                                                             Uuid7 channel_id, Uuid7 message_id) {
  return exists(std::move(pool),
                "SELECT 1 FROM chat_messages "
                "WHERE id = $1 AND community_id = $2 AND channel_id = $3 AND date_deleted IS NULL",
                params(Param::uuid(message_id.bytes()), Param::uuid(community_id.bytes()),
                       Param::uuid(channel_id.bytes())));
}

awaitable<std::expected<bool, E>> direct_message_exists_active(PoolPtr pool, Uuid7 room_id,
                                                               Uuid7 message_id) {
  return exists(std::move(pool),
                "SELECT 1 FROM direct_messages WHERE id = $1 AND room_id = $2 AND date_deleted IS NULL",
                params(Param::uuid(message_id.bytes()), Param::uuid(room_id.bytes())));
}

awaitable<std::expected<std::vector<ChannelReadCursorUpdate>, E>> batch_upsert_channel_read_cursors(
    PoolPtr pool, std::string user_ref, std::vector<ChannelReadCursorUpdate> updates) {
  return upsert_each(
      std::move(pool), std::move(updates),
      "INSERT INTO channel_chat_read_cursors (user_ref, community_id, channel_id, last_read_message_id, "
      "date_updated) "
      "VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (user_ref, community_id, channel_id) DO UPDATE SET "
      "last_read_message_id = EXCLUDED.last_read_message_id, "
      "date_updated = EXCLUDED.date_updated "
      "WHERE channel_chat_read_cursors.last_read_message_id < EXCLUDED.last_read_message_id",
      [user_ref = std::move(user_ref)](const ChannelReadCursorUpdate& u, Timestamp batch_time) {
        return params(Param::text(user_ref), Param::uuid(u.community_id.bytes()), Param::uuid(u.channel_id.bytes()),
                      Param::uuid(u.last_read_message_id.bytes()), Param::timestamptz(batch_time));
      });
}

awaitable<std::expected<std::vector<DirectMessageReadCursorUpdate>, E>> batch_upsert_dm_read_cursors(
    PoolPtr pool, std::string user_ref, std::vector<DirectMessageReadCursorUpdate> updates) {
  return upsert_each(
      std::move(pool), std::move(updates),
      "INSERT INTO direct_message_read_cursors (user_ref, room_id, last_read_message_id, date_updated) "
      "VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (user_ref, room_id) DO UPDATE SET "
      "last_read_message_id = EXCLUDED.last_read_message_id, "
      "date_updated = EXCLUDED.date_updated "
      "WHERE direct_message_read_cursors.last_read_message_id < EXCLUDED.last_read_message_id",
      [user_ref = std::move(user_ref)](const DirectMessageReadCursorUpdate& u, Timestamp batch_time) {
        return params(Param::text(user_ref), Param::uuid(u.room_id.bytes()),
                      Param::uuid(u.last_read_message_id.bytes()), Param::timestamptz(batch_time));
      });
}

awaitable<std::expected<std::vector<ChannelUnreadRow>, E>> batch_channel_unread_summary(
    PoolPtr pool, std::string user_ref, std::vector<std::pair<Uuid7, Uuid7>> channels) {
  std::vector<ChannelUnreadRow> out;
  if (channels.empty()) co_return out;
  std::vector<Uuid16> community_ids;
  std::vector<Uuid16> channel_ids;
  community_ids.reserve(channels.size());
  channel_ids.reserve(channels.size());
  for (const auto& [community_id, channel_id] : channels) {
    community_ids.push_back(community_id.bytes());
    channel_ids.push_back(channel_id.bytes());
  }
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      std::string(kChannelUnreadSummarySql),
      params(Param::uuid_array(community_ids), Param::uuid_array(channel_ids), Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  out.reserve(static_cast<std::size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    const auto row = r->row(i);
    auto cols = summary_columns(row);
    if (!cols) co_return std::unexpected(E(cols.error()));
    auto community_id = row.uuid("community_id");
    if (!community_id) co_return std::unexpected(E(community_id.error()));
    auto channel_id = row.uuid("channel_id");
    if (!channel_id) co_return std::unexpected(E(channel_id.error()));
    ChannelUnreadRow s;
    s.community_id = Uuid7(*community_id);
    s.channel_id = Uuid7(*channel_id);
    s.latest_message_id = cols->latest;
    s.last_read_message_id = cols->last_read;
    s.unread_count = cols->unread_count;
    s.has_unread = compute_has_unread(s.latest_message_id, s.last_read_message_id);
    out.push_back(s);
  }
  co_return out;
}

awaitable<std::expected<std::vector<DirectMessageUnreadRow>, E>> batch_dm_unread_summary(
    PoolPtr pool, std::string user_ref, std::vector<Uuid7> room_ids) {
  std::vector<DirectMessageUnreadRow> out;
  if (room_ids.empty()) co_return out;
  std::vector<Uuid16> ids;
  ids.reserve(room_ids.size());
  for (const auto& id : room_ids) ids.push_back(id.bytes());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::string(kDirectMessageUnreadSummarySql),
      params(Param::uuid_array(ids), Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  out.reserve(static_cast<std::size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    const auto row = r->row(i);
    auto cols = summary_columns(row);
    if (!cols) co_return std::unexpected(E(cols.error()));
    auto room_id = row.uuid("room_id");
    if (!room_id) co_return std::unexpected(E(room_id.error()));
    DirectMessageUnreadRow s;
    s.room_id = Uuid7(*room_id);
    s.latest_message_id = cols->latest;
    s.last_read_message_id = cols->last_read;
    s.unread_count = cols->unread_count;
    s.has_unread = compute_has_unread(s.latest_message_id, s.last_read_message_id);
    out.push_back(s);
  }
  co_return out;
}

}  // namespace vostrel_db::read_cursor
