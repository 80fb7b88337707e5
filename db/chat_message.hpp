#pragma once
// Chat messages of channels. A message is written only into a channel of the named community,
// edited while active and soft-deleted (the row stays); history pages run newest first on
// (date_created, id). Every operation takes one pooled connection; failures are
// ChatMessageRepoError.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "models/chat.hpp"
#include "models/identity.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::chat_message {

using vostrel_models::chat::ChatMessage;
using vostrel_models::chat::ChatMessageAttachment;
using vostrel_models::identity::UserRef;
using vostrel_models::uuid7::Uuid7;

enum class ChatMessageRepoErrorKind { Pool, Postgres, ChannelNotFound, Json, Behind };

struct ChatMessageRepoError : RepoError<ChatMessageRepoErrorKind> {
  using Kind = ChatMessageRepoErrorKind;
  using RepoError::RepoError;
  // Behind: the newest id in the channel, which the caller's id did not exceed.
  std::optional<Uuid7> newest;
  // "pool: ", "postgres: ", "json: " and the cause; "channel not found in community"; "message
  // id behind the newest in its channel".
  std::string text() const;
};

// A fresh id above `newest`, whatever this process's clock says: a newly drawn one when it is
// already above, else one a millisecond after `newest`'s time.
Uuid7 id_after(const Uuid7& newest);

// The fourteen message columns; ends with a blank.
inline constexpr std::string_view kMessageSelect =
    "SELECT id, community_id, channel_id, date_created, date_edited, date_deleted, created_username, "
    "created_home_server, edited_username, edited_home_server, deleted_username, deleted_home_server, "
    "message_text, attachment FROM chat_messages ";
// What follows kMessageSelect in the history page: $1 community, $2 channel, $3 cursor time, $4
// cursor id (either NULL: from the newest), $5 limit.
inline constexpr std::string_view kHistoryPageWhere =
    "WHERE community_id = $1 AND channel_id = $2 AND date_deleted IS NULL AND ($3::timestamptz IS NULL OR "
    "$4::uuid IS NULL OR (date_created, id) < ($3::timestamptz, $4::uuid)) "
    "ORDER BY date_created DESC, id DESC LIMIT $5";

// Reads id, date_created, date_edited, date_deleted, the author, editor and deleter columns,
// message_text and attachment into a chat or direct message. An editor or deleter is set only
// when both of its columns are non-empty; SQL NULL and JSON null mean no attachment.
template <class Message>
std::expected<void, RowError> read_message_columns(const Row& row, Message& m);

// The stored message as written. A chat message orders read cursors by its id, so the id
// stored is always above every message already in the channel, whatever the clocks of the
// processes that wrote them: inserts into one channel are serialised on the channel row and the
// id is decided once that lock is held (id_after the newest when the clock is behind). A
// caller's id (the key of an attachment stored before the row) is kept when it is above the
// newest; otherwise nothing is written and the answer is Behind with the newest id, so that the
// caller can store the object again under id_after(newest). ChannelNotFound, nothing written,
// when the community has no such channel.
boost::asio::awaitable<std::expected<ChatMessage, ChatMessageRepoError>> insert_chat_message(
    PoolPtr pool, Uuid7 community_id, Uuid7 channel_id, UserRef author, std::string text,
    std::optional<ChatMessageAttachment> attachment, std::optional<Uuid7> message_id);

// The message, deleted or not, or none (also for another channel's or community's message).
boost::asio::awaitable<std::expected<std::optional<ChatMessage>, ChatMessageRepoError>> get_chat_message_by_id(
    PoolPtr pool, Uuid7 community_id, Uuid7 channel_id, Uuid7 message_id);

// Up to `limit` active messages, newest first (ties by id descending); when both cursor parts
// are given, only those strictly before (cursor_time, cursor_id).
boost::asio::awaitable<std::expected<std::vector<ChatMessage>, ChatMessageRepoError>>
list_chat_messages_for_channel_desc(PoolPtr pool, Uuid7 community_id, Uuid7 channel_id,
                                    std::optional<Timestamp> cursor_time, std::optional<Uuid7> cursor_id,
                                    std::int64_t limit);

// New text, edit time and editor of an active message; the message as changed, or none when
// no active message matched.
boost::asio::awaitable<std::expected<std::optional<ChatMessage>, ChatMessageRepoError>> update_chat_message(
    PoolPtr pool, Uuid7 community_id, Uuid7 channel_id, Uuid7 message_id, std::string text, UserRef editor);

// Stamps deletion time and deleter on an active message; the message as changed, or none when no
// active message matched.
boost::asio::awaitable<std::expected<std::optional<ChatMessage>, ChatMessageRepoError>> soft_delete_chat_message(
    PoolPtr pool, Uuid7 community_id, Uuid7 channel_id, Uuid7 message_id, UserRef deleter);

// A row of the fourteen message columns.
std::expected<ChatMessage, ChatMessageRepoError> row_to_chat_message(const Row& row);

// ---- implementation of the template ----

namespace detail {

// A message insert that keeps ids in commit order within its parent (channel or room): in one
// transaction, lock the parent row (`lock_sql`, $1 the parent id; no row: NoParent), find the
// newest id at or above the candidate (`newest_sql`, $1 the candidate, $2 the parent id; column
// `newest`; a range of the primary key, so only ids from the candidate on are read), then run
// `insert_sql` with `insert_params(id, now)`; it returns the stored row, or no row (NoParent)
// when the parent does not match. The candidate is `given`, refused (Behind) when a newer id
// exists, else a fresh id, moved past the newest one.
struct OrderedInsert {
  Uuid16 parent_id;
  std::string lock_sql;
  std::string newest_sql;
  std::string insert_sql;
  std::function<std::vector<Param>(Uuid7 id, Timestamp now)> insert_params;
};
struct Placed {
  enum class Kind { Stored, NoParent, Behind };
  Kind kind = Kind::NoParent;
  Uuid7 newest;       // Behind
  QueryResult stored;  // Stored: the inserted row
};
boost::asio::awaitable<std::expected<Placed, PgError>> insert_in_order(PooledConnection conn, OrderedInsert plan,
                                                                       std::optional<Uuid7> given);
// The message columns for a RETURNING clause, chat and direct messages.
inline constexpr std::string_view kChatReturning =
    " RETURNING id, community_id, channel_id, date_created, date_edited, date_deleted, created_username, "
    "created_home_server, edited_username, edited_home_server, deleted_username, deleted_home_server, "
    "message_text, attachment";

Param opt_timestamptz(const std::optional<Timestamp>& t);
Param opt_uuid(const std::optional<Uuid7>& id);
Param opt_attachment(const std::optional<ChatMessageAttachment>& a);

std::expected<std::optional<UserRef>, PgError> opt_user(const Row& row, std::string_view username,
                                                        std::string_view home_server);
std::expected<std::optional<ChatMessageAttachment>, RowError> attachment(const Row& row);
}  // namespace detail

template <class Message>
std::expected<void, RowError> read_message_columns(const Row& row, Message& m) {
  auto fail = [](const PgError& e) { return std::unexpected(RowError{e, {}}); };
  auto id = row.uuid("id");
  if (!id) return fail(id.error());
  m.id = Uuid7(*id);
  auto created = row.timestamptz("date_created");
  if (!created) return fail(created.error());
  m.date_created = *created;
  auto edited = row.opt_timestamptz("date_edited");
  if (!edited) return fail(edited.error());
  m.date_edited = *edited;
  auto deleted = row.opt_timestamptz("date_deleted");
  if (!deleted) return fail(deleted.error());
  m.date_deleted = *deleted;
  auto username = row.text("created_username");
  if (!username) return fail(username.error());
  auto home = row.text("created_home_server");
  if (!home) return fail(home.error());
  m.created_by = UserRef{std::move(*username), std::move(*home)};
  auto editor = detail::opt_user(row, "edited_username", "edited_home_server");
  if (!editor) return fail(editor.error());
  m.edited_by = std::move(*editor);
  auto deleter = detail::opt_user(row, "deleted_username", "deleted_home_server");
  if (!deleter) return fail(deleter.error());
  m.deleted_by = std::move(*deleter);
  auto text = row.text("message_text");
  if (!text) return fail(text.error());
  m.message.text = std::move(*text);
  auto attachment = detail::attachment(row);
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  m.attachment = std::move(*attachment);
  return {};
}

}  // namespace vostrel_db::chat_message
