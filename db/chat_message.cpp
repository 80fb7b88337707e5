#include "db/chat_message.hpp"

#include "common/time_text.hpp"
#include "db/txn.hpp"

namespace vostrel_db::chat_message {

using boost::asio::awaitable;
using E = ChatMessageRepoError;

namespace {

constexpr unsigned kTimestamptzOid = 1184;
constexpr unsigned kUuidOid = 2950;
constexpr unsigned kJsonbOid = 3802;

E from_row_error(RowError e) {
  if (e.pg) return E(*e.pg);
  return E(E::Kind::Json, std::move(e.json));
}

}  // namespace

namespace detail {

std::expected<std::optional<UserRef>, PgError> opt_user(const Row& row, std::string_view username,
                                                        std::string_view home_server) {
  auto name = row.opt_text(username);
  if (!name) return std::unexpected(name.error());
  auto home = row.opt_text(home_server);
  if (!home) return std::unexpected(home.error());
  if (!*name || !*home || (*name)->empty() || (*home)->empty()) return std::optional<UserRef>{};
  return std::optional<UserRef>(UserRef{std::move(**name), std::move(**home)});
}

std::expected<std::optional<ChatMessageAttachment>, RowError> attachment(const Row& row) {
  if (row.is_null("attachment")) return std::optional<ChatMessageAttachment>{};
  auto json = row.json("attachment");
  if (!json) return std::unexpected(RowError{json.error(), {}});
  if (*json == "null") return std::optional<ChatMessageAttachment>{};
  auto decoded = vostrel_models::chat::attachment_from_stored(*json);
  if (!decoded) return std::unexpected(RowError{std::nullopt, decoded.error()});
  return std::optional<ChatMessageAttachment>(std::move(*decoded));
}

awaitable<std::expected<std::optional<Uuid7>, PgError>> insert_in_order(PooledConnection conn, OrderedInsert plan,
                                                                        std::optional<Uuid7> given) {
  auto tx = co_await Transaction::begin(std::move(conn));
  if (!tx) co_return std::unexpected(tx.error());
  // Serialises the parent's inserts: an id drawn below is later than every committed one.
  auto parent = co_await tx->query(plan.lock_sql, params(Param::uuid(plan.parent_id)));
  if (!parent) co_return std::unexpected(parent.error());
  if (parent->empty()) {
    co_await tx->rollback();
    co_return std::optional<Uuid7>{};
  }
  Uuid7 id = given.value_or(Uuid7::nil());
  bool fresh = !given;
  if (given) {
    auto later = co_await tx->query(plan.later_sql, params(Param::uuid(given->bytes()), Param::uuid(plan.parent_id)));
    if (!later) co_return std::unexpected(later.error());
    auto exists = later->row(0).boolean("e");
    if (!exists) co_return std::unexpected(exists.error());
    fresh = *exists;
  }
  if (fresh) id = Uuid7::generate();
  auto inserted = co_await tx->query(plan.insert_sql, plan.insert_params(id, vostrel_common::now_utc()));
  if (!inserted) co_return std::unexpected(inserted.error());
  if (inserted->empty()) {
    co_await tx->rollback();
    co_return std::optional<Uuid7>{};
  }
  auto stored = inserted->row(0).uuid("id");
  if (!stored) co_return std::unexpected(stored.error());
  auto committed = co_await tx->commit();
  if (!committed) co_return std::unexpected(committed.error());
  co_return std::optional<Uuid7>(Uuid7(*stored));
}

Param opt_timestamptz(const std::optional<Timestamp>& t) {
  return t ? Param::timestamptz(*t) : Param::null(kTimestamptzOid);
}
Param opt_uuid(const std::optional<Uuid7>& id) { return id ? Param::uuid(id->bytes()) : Param::null(kUuidOid); }
Param opt_attachment(const std::optional<ChatMessageAttachment>& a) {
  return a ? Param::jsonb(vostrel_models::chat::attachment_to_stored(*a)) : Param::null(kJsonbOid);
}

}  // namespace detail

std::string ChatMessageRepoError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::ChannelNotFound: return "channel not found in community";
    case Kind::Json: return "json: " + cause;
  }
  return cause;
}

std::expected<ChatMessage, E> row_to_chat_message(const Row& row) {
  ChatMessage m;
  if (auto common = read_message_columns(row, m); !common) return std::unexpected(from_row_error(std::move(common.error())));
  auto community_id = row.uuid("community_id");
  if (!community_id) return std::unexpected(E(community_id.error()));
  auto channel_id = row.uuid("channel_id");
  if (!channel_id) return std::unexpected(E(channel_id.error()));
  m.community_id = Uuid7(*community_id);
  m.channel_id = Uuid7(*channel_id);
  return m;
}

awaitable<std::expected<Uuid7, E>> insert_chat_message(PoolPtr pool, Uuid7 community_id, Uuid7 channel_id,
                                                       UserRef author, std::string text,
                                                       std::optional<ChatMessageAttachment> attachment,
                                                       std::optional<Uuid7> message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto attachment_param = detail::opt_attachment(attachment);
  detail::OrderedInsert plan{
      channel_id.bytes(),
      "SELECT 1 FROM channels WHERE id = $1 FOR NO KEY UPDATE",
      "SELECT EXISTS(SELECT 1 FROM chat_messages WHERE id > $1 AND channel_id = $2) AS e",
      "INSERT INTO chat_messages (id, community_id, channel_id, date_created, created_username, "
      "created_home_server, message_text, attachment) SELECT $1::uuid, c.community_id, c.id, $2, $3, $4, $5, $6 "
      "FROM channels c WHERE c.id = $7::uuid AND c.community_id = $8::uuid RETURNING id",
      [&](Uuid7 id, Timestamp now) {
        return params(Param::uuid(id.bytes()), Param::timestamptz(now), Param::text(author.username),
                      Param::text(author.home_server), Param::text(text), attachment_param,
                      Param::uuid(channel_id.bytes()), Param::uuid(community_id.bytes()));
      }};
  auto id = co_await detail::insert_in_order(std::move(*conn), std::move(plan), message_id);
  if (!id) co_return std::unexpected(E(id.error()));
  if (!*id) co_return std::unexpected(E(E::Kind::ChannelNotFound));
  co_return **id;
}

awaitable<std::expected<std::optional<ChatMessage>, E>> get_chat_message_by_id(PoolPtr pool, Uuid7 community_id,
                                                                               Uuid7 channel_id, Uuid7 message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::string(kMessageSelect) + "WHERE id = $1 AND community_id = $2 AND channel_id = $3",
                                params(Param::uuid(message_id.bytes()), Param::uuid(community_id.bytes()),
                                       Param::uuid(channel_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<ChatMessage>{};
  auto m = row_to_chat_message(r->row(0));
  if (!m) co_return std::unexpected(std::move(m.error()));
  co_return std::optional<ChatMessage>(std::move(*m));
}

awaitable<std::expected<std::vector<ChatMessage>, E>> list_chat_messages_for_channel_desc(
    PoolPtr pool, Uuid7 community_id, Uuid7 channel_id, std::optional<Timestamp> cursor_time,
    std::optional<Uuid7> cursor_id, std::int64_t limit) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      std::string(kMessageSelect) + std::string(kHistoryPageWhere),
      params(Param::uuid(community_id.bytes()), Param::uuid(channel_id.bytes()), detail::opt_timestamptz(cursor_time),
             detail::opt_uuid(cursor_id), Param::int8(limit)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return map_rows<ChatMessage, E>(*r, row_to_chat_message);
}

awaitable<std::expected<std::uint64_t, E>> update_chat_message(PoolPtr pool, Uuid7 community_id, Uuid7 channel_id,
                                                               Uuid7 message_id, std::string text, UserRef editor) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "UPDATE chat_messages SET message_text = $1, date_edited = $2, edited_username = $3, edited_home_server = $4 "
      "WHERE id = $5 AND community_id = $6 AND channel_id = $7 AND date_deleted IS NULL",
      params(Param::text(text), Param::timestamptz(vostrel_common::now_utc()), Param::text(editor.username),
             Param::text(editor.home_server), Param::uuid(message_id.bytes()), Param::uuid(community_id.bytes()),
             Param::uuid(channel_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows();
}

awaitable<std::expected<std::uint64_t, E>> soft_delete_chat_message(PoolPtr pool, Uuid7 community_id,
                                                                    Uuid7 channel_id, Uuid7 message_id,
                                                                    UserRef deleter) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "UPDATE chat_messages SET date_deleted = $1, deleted_username = $2, deleted_home_server = $3 "
      "WHERE id = $4 AND community_id = $5 AND channel_id = $6 AND date_deleted IS NULL",
      params(Param::timestamptz(vostrel_common::now_utc()), Param::text(deleter.username),
             Param::text(deleter.home_server), Param::uuid(message_id.bytes()), Param::uuid(community_id.bytes()),
             Param::uuid(channel_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows();
}

awaitable<std::expected<std::uint64_t, E>> remove_chat_message(PoolPtr pool, Uuid7 community_id, Uuid7 channel_id,
                                                              Uuid7 message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "DELETE FROM chat_messages WHERE id = $1 AND community_id = $2 AND channel_id = $3",
      params(Param::uuid(message_id.bytes()), Param::uuid(community_id.bytes()), Param::uuid(channel_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows();
}

}  // namespace vostrel_db::chat_message
