#include "db/read_cursor.hpp"

#include <algorithm>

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

// Keeps, for each key, the entry with the latest id (the only one that can move its cursor),
// in the order of the keys' first appearance.
template <class Update, class KeyOf>
std::vector<Update> latest_per_key(const std::vector<Update>& updates, KeyOf key_of) {
  std::vector<Update> out;
  out.reserve(updates.size());
  for (const auto& u : updates) {
    auto same = std::find_if(out.begin(), out.end(), [&](const Update& o) { return key_of(o) == key_of(u); });
    if (same == out.end()) out.push_back(u);
    else if (u.last_read_message_id > same->last_read_message_id) *same = u;
  }
  return out;
}

// The entries that moved a cursor, in input order, as one upsert per entry would have moved it:
// an entry moves its cursor when it is above the stored one and every earlier entry for it.
// `current` holds the cursors stored before, one per key that had one.
template <class Update, class KeyOf>
std::vector<Update> moved_in_order(std::vector<Update> updates, std::vector<Update> current, KeyOf key_of) {
  std::vector<Update> moved;
  for (auto& u : updates) {
    auto at = std::find_if(current.begin(), current.end(), [&](const Update& c) { return key_of(c) == key_of(u); });
    if (at != current.end() && !(u.last_read_message_id > at->last_read_message_id)) continue;
    if (at == current.end()) current.push_back(u);
    else at->last_read_message_id = u.last_read_message_id;
    moved.push_back(std::move(u));
  }
  return moved;
}

std::vector<Uuid16> ids_of(const auto& updates, auto field) {
  std::vector<Uuid16> out;
  out.reserve(updates.size());
  for (const auto& u : updates) out.push_back((u.*field).bytes());
  return out;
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

awaitable<std::expected<std::vector<ChannelReadTarget>, E>> channel_read_targets(
    PoolPtr pool, std::string user_ref, const std::vector<ChannelReadCursorUpdate>& updates) {
  std::vector<ChannelReadTarget> out;
  if (updates.empty()) co_return out;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "SELECT ch.id IS NOT NULL AS channel_found, COALESCE(ch.is_public, false) AS is_public, "
      "EXISTS(SELECT 1 FROM community_members cm WHERE cm.community_id = u.c AND cm.user_ref = $4) AS member, "
      "EXISTS(SELECT 1 FROM chat_messages m WHERE m.id = u.m AND m.community_id = u.c AND m.channel_id = u.ch "
      "AND m.date_deleted IS NULL) AS message_found "
      "FROM unnest($1::uuid[], $2::uuid[], $3::uuid[]) WITH ORDINALITY AS u(c, ch, m, i) "
      "LEFT JOIN channels ch ON ch.id = u.ch AND ch.community_id = u.c ORDER BY u.i",
      params(Param::uuid_array(ids_of(updates, &ChannelReadCursorUpdate::community_id)),
             Param::uuid_array(ids_of(updates, &ChannelReadCursorUpdate::channel_id)),
             Param::uuid_array(ids_of(updates, &ChannelReadCursorUpdate::last_read_message_id)),
             Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  for (int i = 0; i < r->size(); ++i) {
    const auto row = r->row(i);
    ChannelReadTarget t;
    for (auto [column, field] : {std::pair{"channel_found", &ChannelReadTarget::channel_found},
                                 std::pair{"is_public", &ChannelReadTarget::is_public},
                                 std::pair{"member", &ChannelReadTarget::member},
                                 std::pair{"message_found", &ChannelReadTarget::message_found}}) {
      auto v = row.boolean(column);
      if (!v) co_return std::unexpected(E(v.error()));
      t.*field = *v;
    }
    out.push_back(t);
  }
  co_return out;
}

awaitable<std::expected<std::vector<bool>, E>> dm_read_messages_found(
    PoolPtr pool, const std::vector<DirectMessageReadCursorUpdate>& updates) {
  std::vector<bool> out;
  if (updates.empty()) co_return out;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "SELECT EXISTS(SELECT 1 FROM direct_messages m WHERE m.id = u.m AND m.room_id = u.r "
      "AND m.date_deleted IS NULL) AS message_found "
      "FROM unnest($1::uuid[], $2::uuid[]) WITH ORDINALITY AS u(r, m, i) ORDER BY u.i",
      params(Param::uuid_array(ids_of(updates, &DirectMessageReadCursorUpdate::room_id)),
             Param::uuid_array(ids_of(updates, &DirectMessageReadCursorUpdate::last_read_message_id))));
  if (!r) co_return std::unexpected(E(r.error()));
  for (int i = 0; i < r->size(); ++i) {
    auto v = r->row(i).boolean("message_found");
    if (!v) co_return std::unexpected(E(v.error()));
    out.push_back(*v);
  }
  co_return out;
}

awaitable<std::expected<std::vector<ChannelReadCursorUpdate>, E>> batch_upsert_channel_read_cursors(
    PoolPtr pool, std::string user_ref, std::vector<ChannelReadCursorUpdate> updates) {
  if (updates.empty()) co_return std::vector<ChannelReadCursorUpdate>{};
  const auto key_of = [](const ChannelReadCursorUpdate& u) { return std::pair(u.community_id, u.channel_id); };
  auto latest = latest_per_key(updates, key_of);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // The cursors as they were (read in the statement's snapshot) tell which entries moved one.
  auto r = co_await conn->query(
      "WITH u AS (SELECT * FROM unnest($2::uuid[], $3::uuid[], $4::uuid[]) AS u(c, ch, m)), "
      "old AS (SELECT r.community_id, r.channel_id, r.last_read_message_id FROM channel_chat_read_cursors r "
      "JOIN u ON r.user_ref = $1 AND r.community_id = u.c AND r.channel_id = u.ch), "
      "written AS (INSERT INTO channel_chat_read_cursors (user_ref, community_id, channel_id, last_read_message_id, "
      "date_updated) SELECT $1, u.c, u.ch, u.m, $5 FROM u "
      "ON CONFLICT (user_ref, community_id, channel_id) DO UPDATE SET "
      "last_read_message_id = EXCLUDED.last_read_message_id, "
      "date_updated = EXCLUDED.date_updated "
      "WHERE channel_chat_read_cursors.last_read_message_id < EXCLUDED.last_read_message_id RETURNING 1) "
      "SELECT community_id, channel_id, last_read_message_id FROM old",
      params(Param::text(user_ref), Param::uuid_array(ids_of(latest, &ChannelReadCursorUpdate::community_id)),
             Param::uuid_array(ids_of(latest, &ChannelReadCursorUpdate::channel_id)),
             Param::uuid_array(ids_of(latest, &ChannelReadCursorUpdate::last_read_message_id)),
             Param::timestamptz(vostrel_common::now_utc())));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<ChannelReadCursorUpdate> current;
  for (int i = 0; i < r->size(); ++i) {
    auto community = r->row(i).uuid("community_id");
    auto channel = r->row(i).uuid("channel_id");
    auto read = r->row(i).uuid("last_read_message_id");
    if (!community) co_return std::unexpected(E(community.error()));
    if (!channel) co_return std::unexpected(E(channel.error()));
    if (!read) co_return std::unexpected(E(read.error()));
    current.push_back({Uuid7(*community), Uuid7(*channel), Uuid7(*read)});
  }
  co_return moved_in_order(std::move(updates), std::move(current), key_of);
}

awaitable<std::expected<std::vector<DirectMessageReadCursorUpdate>, E>> batch_upsert_dm_read_cursors(
    PoolPtr pool, std::string user_ref, std::vector<DirectMessageReadCursorUpdate> updates) {
  if (updates.empty()) co_return std::vector<DirectMessageReadCursorUpdate>{};
  const auto key_of = [](const DirectMessageReadCursorUpdate& u) { return u.room_id; };
  auto latest = latest_per_key(updates, key_of);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "WITH u AS (SELECT * FROM unnest($2::uuid[], $3::uuid[]) AS u(r, m)), "
      "old AS (SELECT c.room_id, c.last_read_message_id FROM direct_message_read_cursors c "
      "JOIN u ON c.user_ref = $1 AND c.room_id = u.r), "
      "written AS (INSERT INTO direct_message_read_cursors (user_ref, room_id, last_read_message_id, date_updated) "
      "SELECT $1, u.r, u.m, $4 FROM u "
      "ON CONFLICT (user_ref, room_id) DO UPDATE SET "
      "last_read_message_id = EXCLUDED.last_read_message_id, "
      "date_updated = EXCLUDED.date_updated "
      "WHERE direct_message_read_cursors.last_read_message_id < EXCLUDED.last_read_message_id RETURNING 1) "
      "SELECT room_id, last_read_message_id FROM old",
      params(Param::text(user_ref), Param::uuid_array(ids_of(latest, &DirectMessageReadCursorUpdate::room_id)),
             Param::uuid_array(ids_of(latest, &DirectMessageReadCursorUpdate::last_read_message_id)),
             Param::timestamptz(vostrel_common::now_utc())));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<DirectMessageReadCursorUpdate> current;
  for (int i = 0; i < r->size(); ++i) {
    auto room = r->row(i).uuid("room_id");
    auto read = r->row(i).uuid("last_read_message_id");
    if (!room) co_return std::unexpected(E(room.error()));
    if (!read) co_return std::unexpected(E(read.error()));
    current.push_back({Uuid7(*room), Uuid7(*read)});
  }
  co_return moved_in_order(std::move(updates), std::move(current), key_of);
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
