/*
 * Turns chat message operations into SQL and the rows that come back into ChatMessage values. An
 * insert builds a plan of statements and hands it to insert_in_order, which locks the parent,
 * settles the id, writes and commits in one transaction. Edits and soft deletion are single UPDATE
 * statements that share change_message. Writes return the stored columns through RETURNING, so a
 * written message is decoded by row_to_chat_message just like a selected one. Failures of the
 * pool, the database or the JSON decoding travel back as values of the expected type.
 */
#include "db/chat_message.hpp"

#include "common/time_text.hpp"
#include "db/txn.hpp"

namespace vostrel_db::chat_message {

using boost::asio::awaitable;
using E = ChatMessageRepoError;

namespace {

// PostgreSQL's fixed type ids. The opt_ helpers below attach them to a NULL, which has no value to
// show its type.
constexpr unsigned kTimestamptzOid = 1184;
constexpr unsigned kUuidOid = 2950;
constexpr unsigned kJsonbOid = 3802;

// A database error takes precedence; without one the failure came from decoding JSON, and its text
// becomes the cause.
E from_row_error(RowError e) {
  if (e.pg) return E(*e.pg);
  return E(E::Kind::Json, std::move(e.json));
}

}  // namespace

namespace detail {

// A user needs both halves: username "ann" with a NULL or empty home server gives no user, not a
// partial one and not an error.
std::expected<std::optional<UserRef>, PgError> opt_user(const Row& row, std::string_view username,
                                                        std::string_view home_server) {
  auto name = row.opt_text(username);
  if (!name) return std::unexpected(name.error());
  auto home = row.opt_text(home_server);
  if (!home) return std::unexpected(home.error());
  if (!*name || !*home || (*name)->empty() || (*home)->empty()) return std::optional<UserRef>{};
  return std::optional<UserRef>(UserRef{std::move(**name), std::move(**home)});
}

// The two failure paths fill different halves of RowError: a column that can't be read sets pg,
// while stored JSON that doesn't decode leaves pg empty and sets json. from_row_error relies on
// that split.
std::expected<std::optional<ChatMessageAttachment>, RowError> attachment(const Row& row) {
  if (row.is_null("attachment")) return std::optional<ChatMessageAttachment>{};
  auto json = row.json("attachment");
  if (!json) return std::unexpected(RowError{json.error(), {}});
  if (*json == "null") return std::optional<ChatMessageAttachment>{};
  auto decoded = vostrel_models::chat::attachment_from_stored(*json);
  if (!decoded) return std::unexpected(RowError{std::nullopt, decoded.error()});
  return std::optional<ChatMessageAttachment>(std::move(*decoded));
}

// The order of steps matters: the id is compared with the newest one only after the parent row is
// locked, since otherwise two inserts could both pick an id before either had committed. The
// outcomes that write nothing roll back explicitly and are returned as a Placed value, not as an
// error.
awaitable<std::expected<Placed, PgError>> insert_in_order(PooledConnection conn, OrderedInsert plan,
                                                         std::optional<Uuid7> given) {
  auto tx = co_await Transaction::begin(std::move(conn));
  if (!tx) co_return std::unexpected(tx.error());
  // Serialises the parent's inserts: the id decided below is above every committed one.
  auto parent = co_await tx->query(plan.lock_sql, params(Param::uuid(plan.parent_id)));
  if (!parent) co_return std::unexpected(parent.error());
  if (parent->empty()) {
    co_await tx->rollback();
    co_return Placed{};
  }
  Uuid7 id = given.value_or(Uuid7::generate());
  // The plans' range starts at the candidate itself, so an id equal to a stored one in the same
  // parent also counts as not above it. No row means that the candidate stands.
  auto newer = co_await tx->query(plan.newest_sql, params(Param::uuid(id.bytes()), Param::uuid(plan.parent_id)));
  if (!newer) co_return std::unexpected(newer.error());
  if (!newer->empty()) {
    auto newest = newer->row(0).uuid("newest");
    if (!newest) co_return std::unexpected(newest.error());
    // A caller's id is never replaced here, because the caller may already have stored an
    // attachment under it. It gets the newest id back and can choose again.
    if (given) {
      co_await tx->rollback();
      co_return Placed{Placed::Kind::Behind, Uuid7(*newest), {}};
    }
    id = id_after(Uuid7(*newest));
  }
  // The time is taken after the wait for the lock, so it reflects when the insert ran and not when
  // it was requested.
  auto inserted = co_await tx->query(plan.insert_sql, plan.insert_params(id, vostrel_common::now_utc()));
  if (!inserted) co_return std::unexpected(inserted.error());
  // The lock statement may check less than the insert does. For a chat message it matches the
  // channel id alone, so a channel of another community is found out here, when the INSERT ...
  // SELECT yields no row.
  if (inserted->empty()) {
    co_await tx->rollback();
    co_return Placed{};
  }
  auto committed = co_await tx->commit();
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return Placed{Placed::Kind::Stored, {}, std::move(*inserted)};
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
    case Kind::Behind: return "message id behind the newest in its channel";
  }
  // Not reached for the enumerators above; it gives the function a result should kind hold some
  // other value.
  return cause;
}

Uuid7 id_after(const Uuid7& newest) {
  const Uuid7 drawn = Uuid7::generate();
  if (drawn > newest) return drawn;
  // The newest id's millisecond plus one, version 7, and the drawn id's random bits.
  constexpr std::uint64_t kRandA = 0x0FFF;
  // The top 48 bits of a version 7 id are its milliseconds, so one more there outranks whatever
  // follows. With a newest high half of 0x3E87ABC, the time is 0x3E8 (1000) and becomes 0x3E9;
  // with drawn bits 0x123 the new high half is 0x3E97123, which is greater.
  const std::uint64_t millis = (newest.high() >> 16) + 1;
  // The mask drops the drawn id's own time and version, which are set anew. The low half is taken
  // whole and so keeps its variant bits.
  return Uuid7::from_u64_pair((millis << 16) | (0x7ULL << 12) | (drawn.high() & kRandA), drawn.low());
}

// The community and channel ids are read here because read_message_columns also serves direct
// messages and leaves them unset.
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

awaitable<std::expected<ChatMessage, E>> insert_chat_message(PoolPtr pool, Uuid7 community_id, Uuid7 channel_id,
                                                              UserRef author, std::string text,
                                                              std::optional<ChatMessageAttachment> attachment,
                                                              std::optional<Uuid7> message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto attachment_param = detail::opt_attachment(attachment);
  // FOR NO KEY UPDATE conflicts with itself, so inserts into one channel queue up, yet it doesn't
  // block the key-share locks that foreign key checks take on the channel row.
  detail::OrderedInsert plan{
      channel_id.bytes(),
      "SELECT 1 FROM channels WHERE id = $1 FOR NO KEY UPDATE",
      "SELECT id AS newest FROM chat_messages WHERE id >= $1 AND channel_id = $2 ORDER BY id DESC LIMIT 1",
      "INSERT INTO chat_messages (id, community_id, channel_id, date_created, created_username, "
      "created_home_server, message_text, attachment) SELECT $1::uuid, c.community_id, c.id, $2, $3, $4, $5, $6 "
      "FROM channels c WHERE c.id = $7::uuid AND c.community_id = $8::uuid" +
          std::string(detail::kChatReturning),
      [&](Uuid7 id, Timestamp now) {
        // The values follow $1 to $8 of the insert above, so both must change together. The lambda
        // refers to this coroutine's parameters and locals, which stay alive while insert_in_order
        // is awaited.
        return params(Param::uuid(id.bytes()), Param::timestamptz(now), Param::text(author.username),
                      Param::text(author.home_server), Param::text(text), attachment_param,
                      Param::uuid(channel_id.bytes()), Param::uuid(community_id.bytes()));
      }};
  auto placed = co_await detail::insert_in_order(std::move(*conn), std::move(plan), message_id);
  if (!placed) co_return std::unexpected(E(placed.error()));
  switch (placed->kind) {
    case detail::Placed::Kind::NoParent: co_return std::unexpected(E(E::Kind::ChannelNotFound));
    case detail::Placed::Kind::Behind: {
      E behind(E::Kind::Behind);
      behind.newest = placed->newest;
      behind.unavailable = true;  // nothing written; another try is drawn above the newest
      co_return std::unexpected(std::move(behind));
    }
    case detail::Placed::Kind::Stored: break;
  }
  // Stored implies a returned row, so row 0 exists. Decoding happens after the commit, so an error
  // from it doesn't undo the insert.
  co_return row_to_chat_message(placed->stored.row(0));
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
  // The id breaks ties between equal times: after a cursor of (10:00, id 5), a message at 10:00
  // with id 4 is still listed and id 5 is not. A limit of 0 gives an empty page, and PostgreSQL
  // refuses a negative one.
  auto r = co_await conn->query(
      std::string(kMessageSelect) + std::string(kHistoryPageWhere),
      params(Param::uuid(community_id.bytes()), Param::uuid(channel_id.bytes()), detail::opt_timestamptz(cursor_time),
             detail::opt_uuid(cursor_id), Param::int8(limit)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return map_rows<ChatMessage, E>(*r, row_to_chat_message);
}

namespace {

// Runs an UPDATE passed without a RETURNING clause, which is appended here. A statement that
// matches no row gives an empty optional, so a missing message, one in another channel and one
// already deleted look the same to the caller.
awaitable<std::expected<std::optional<ChatMessage>, E>> change_message(PoolPtr pool, std::string sql,
                                                                      std::vector<Param> args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::move(sql) + std::string(detail::kChatReturning), std::move(args));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<ChatMessage>{};
  auto m = row_to_chat_message(r->row(0));
  if (!m) co_return std::unexpected(std::move(m.error()));
  co_return std::optional<ChatMessage>(std::move(*m));
}

}  // namespace

awaitable<std::expected<std::optional<ChatMessage>, E>> update_chat_message(PoolPtr pool, Uuid7 community_id,
                                                                            Uuid7 channel_id, Uuid7 message_id,
                                                                            std::string text, UserRef editor) {
  // The check for deletion is part of the UPDATE itself, leaving no gap between checking and
  // writing in which a deleted message could be edited.
  co_return co_await change_message(
      std::move(pool),
      "UPDATE chat_messages SET message_text = $1, date_edited = $2, edited_username = $3, edited_home_server = $4 "
      "WHERE id = $5 AND community_id = $6 AND channel_id = $7 AND date_deleted IS NULL",
      params(Param::text(text), Param::timestamptz(vostrel_common::now_utc()), Param::text(editor.username),
             Param::text(editor.home_server), Param::uuid(message_id.bytes()), Param::uuid(community_id.bytes()),
             Param::uuid(channel_id.bytes())));
}

awaitable<std::expected<std::optional<ChatMessage>, E>> soft_delete_chat_message(PoolPtr pool, Uuid7 community_id,
                                                                                 Uuid7 channel_id, Uuid7 message_id,
                                                                                 UserRef deleter) {
  // The text and attachment columns are left as they were. A second deletion matches no row, so
  // the first deleter and time are kept.
  co_return co_await change_message(
      std::move(pool),
      "UPDATE chat_messages SET date_deleted = $1, deleted_username = $2, deleted_home_server = $3 "
      "WHERE id = $4 AND community_id = $5 AND channel_id = $6 AND date_deleted IS NULL",
      params(Param::timestamptz(vostrel_common::now_utc()), Param::text(deleter.username),
             Param::text(deleter.home_server), Param::uuid(message_id.bytes()), Param::uuid(community_id.bytes()),
             Param::uuid(channel_id.bytes())));
}

}  // namespace vostrel_db::chat_message
