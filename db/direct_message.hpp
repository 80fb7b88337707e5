#pragma once
// Direct-message rooms: an owner and a fixed member list, outside any community. Every
// operation takes one pooled connection; failures are DirectMessageRepoError.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/chat_message.hpp"
#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "models/direct_message.hpp"
#include "models/identity.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::direct_message {

using vostrel_models::chat::ChatMessageAttachment;
using vostrel_models::chat::DirectMessage;
using vostrel_models::chat::DirectMessageRoom;
using vostrel_models::identity::UserRef;
using vostrel_models::uuid7::Uuid7;

enum class DirectMessageRepoErrorKind { Pool, Postgres, RoomNotFound, Json, Behind };

struct DirectMessageRepoError : RepoError<DirectMessageRepoErrorKind> {
  using Kind = DirectMessageRepoErrorKind;
  using RepoError::RepoError;
  // Behind: the newest id in the room, which the caller's id did not exceed.
  std::optional<Uuid7> newest;
  // "pool: ", "postgres: ", "json: " and the cause; "direct message room not found"; "message id
  // behind the newest in its room".
  std::string text() const;
};

using RoomMembers = std::unordered_map<Uuid7, std::vector<UserRef>>;

// A room row (id, name, owner_username, owner_home_server) with an empty member list.
std::expected<DirectMessageRoom, PgError> row_to_room_no_members(const Row& row);

// The members of every listed room, each list by username ascending, on the caller's
// connection; rooms without members have no entry. An empty id list runs no statement.
boost::asio::awaitable<std::expected<RoomMembers, DirectMessageRepoError>> fetch_members_by_room_ids(
    PooledConnection& conn, const std::vector<Uuid7>& room_ids);

// The room with its members, or none.
boost::asio::awaitable<std::expected<std::optional<DirectMessageRoom>, DirectMessageRepoError>>
get_direct_message_room_by_id(PoolPtr pool, Uuid7 room_id);

// Every room the user owns or is a member of, each once, by name ascending, with members.
boost::asio::awaitable<std::expected<std::vector<DirectMessageRoom>, DirectMessageRepoError>>
list_direct_message_rooms_for_user(PoolPtr pool, UserRef user);

// A room with its members (their texts sorted, repeats dropped; the owner is a member only when
// listed), all or nothing in one transaction; a member that names no user fails it (Postgres).
boost::asio::awaitable<std::expected<Uuid7, DirectMessageRepoError>> insert_direct_message_room(
    PoolPtr pool, std::string name, UserRef owner, std::vector<UserRef> members);

// The number of rooms deleted (0 or 1); members, messages and read cursors go with it.
boost::asio::awaitable<std::expected<std::uint64_t, DirectMessageRepoError>> delete_direct_message_room(
    PoolPtr pool, Uuid7 room_id);

// The stored message as written, its id above every one in the room as
// chat_message::insert_chat_message does for channels (a caller's id that is not above the newest
// is refused with Behind). RoomNotFound, nothing written, for a missing room; membership is the
// caller's check.
boost::asio::awaitable<std::expected<DirectMessage, DirectMessageRepoError>> insert_direct_message(
    PoolPtr pool, Uuid7 room_id, UserRef author, std::string text, std::optional<ChatMessageAttachment> attachment,
    std::optional<Uuid7> message_id);

// The message, deleted or not, or none.
boost::asio::awaitable<std::expected<std::optional<DirectMessage>, DirectMessageRepoError>> get_direct_message_by_id(
    PoolPtr pool, Uuid7 room_id, Uuid7 message_id);

// Up to `limit` active messages of the room, newest first (ties by id descending); when both
// cursor parts are given, only those strictly before (cursor_time, cursor_id).
boost::asio::awaitable<std::expected<std::vector<DirectMessage>, DirectMessageRepoError>>
list_direct_messages_for_room_desc(PoolPtr pool, Uuid7 room_id, std::optional<Timestamp> cursor_time,
                                   std::optional<Uuid7> cursor_id, std::int64_t limit);

// New text, edit time and editor of an active message; the message as changed, or none when
// no active message matched.
boost::asio::awaitable<std::expected<std::optional<DirectMessage>, DirectMessageRepoError>> update_direct_message(
    PoolPtr pool, Uuid7 room_id, Uuid7 message_id, std::string text, UserRef editor);
// Stamps deletion time and deleter on an active message; the message as changed, or none.
boost::asio::awaitable<std::expected<std::optional<DirectMessage>, DirectMessageRepoError>>
soft_delete_direct_message(PoolPtr pool, Uuid7 room_id, Uuid7 message_id, UserRef deleter);

// A row of the thirteen message columns.
std::expected<DirectMessage, DirectMessageRepoError> row_to_direct_message(const Row& row);

}  // namespace vostrel_db::direct_message
